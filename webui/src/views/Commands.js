import { useState, useEffect } from 'preact/hooks';
import { html, Page, ErrorBox, Icon } from '../ui.js';
import { get, post, session } from '../api.js';

const commands = [
  ['start', 'play_arrow', 'Start capturing'],
  ['stop', 'stop', 'Stop capturing'],
  ['reset', 'restart_alt', 'Reset the captured data'],
  ['testEvent', 'notifications', 'Raise a test event'],
];

export function Commands() {
  const [error, setError] = useState(null);
  const [done, setDone] = useState('');
  const [progress, setProgress] = useState(null);
  const [filename, setFilename] = useState('');
  const writable = session.value && session.value.writeAccess;
  const run = async (name) => {
    setError(null);
    setDone('');
    try {
      await post('/api/commands/' + name);
      setDone(`${name}: done`);
    } catch (err) {
      setError(err);
    }
  };
  // While an export runs, its progress is polled twice a second.
  useEffect(() => {
    if (progress === null || progress >= 100) return undefined;
    const timer = setTimeout(async () => {
      try {
        const reply = await get('/api/exportProgress');
        setProgress(reply.exportProgress < 0 ? 0 : reply.exportProgress);
      } catch (err) {
        setError(err);
        setProgress(null);
      }
    }, 500);
    return () => clearTimeout(timer);
  }, [progress]);
  const exportCapture = async (e) => {
    e.preventDefault();
    setError(null);
    try {
      await post('/api/commands/export', filename ? { filename } : undefined);
      setProgress(0);
    } catch (err) {
      setError(err);
    }
  };
  return html`<${Page} title="Commands">
    <${ErrorBox} error=${error} />
    <div class="buttons">${commands.map(([name, icon, label]) => html`<button type="button" id=${'cmd-' + name}
      disabled=${!writable} onClick=${() => run(name)}><${Icon} name=${icon} /> ${label}</button>`)}</div>
    ${done && html`<p class="ok" role="status">${done}</p>`}
    <h2>Export the captured packets</h2>
    <form class="inline-form" onSubmit=${exportCapture}>
      <label>File name (optional)<input value=${filename} onInput=${(e) => setFilename(e.currentTarget.value)} placeholder="trace.pcap" /></label>
      <button type="submit" id="cmd-export" disabled=${!writable || (progress !== null && progress < 100)}><${Icon} name="download" /> Export</button>
    </form>
    ${progress !== null && html`<div class="progress-row"><progress id="export-progress" max="100" value=${Math.min(progress, 100)}></progress>
      <span>${progress === 255 ? 'The export file could not be created.' : progress >= 100 ? 'Export finished: see Files.' : progress + ' %'}</span></div>`}
    ${!writable && html`<p class="muted">Your account may not run commands.</p>`}
  </${Page}>`;
}
