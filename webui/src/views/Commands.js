import { useState, useEffect } from 'preact/hooks';
import { html, Page, ErrorBox, Icon, Confirm } from '../ui.js';
import { get, post, session, download, rememberExport, defaultExport, isTransient } from '../api.js';

const commands = [
  ['start', 'play_arrow', 'Start capturing'],
  ['stop', 'stop', 'Stop capturing'],
  ['reset', 'restart_alt', 'Reset the captured data'],
  ['testEvent', 'notifications', 'Raise a test event'],
];
// Commands that lose something ask first.
const questions = {
  stop: 'Stop capturing? Packets arriving meanwhile are not recorded.',
  reset: 'Reset? Every captured packet, instance and series is dropped.',
};

export function Commands() {
  const [error, setError] = useState(null);
  const [done, setDone] = useState('');
  const [progress, setProgress] = useState(null);
  const [filename, setFilename] = useState('');
  // The name the finished export is served under: the one asked for, else the default.
  const [exported, setExported] = useState('');
  const [asking, setAsking] = useState(null);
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
  // While an export runs, its progress is polled twice a second; unanswered, it is asked on
  // until the service answers again.
  const [asked, setAsked] = useState(0);
  const [progressError, setProgressError] = useState(null);
  useEffect(() => {
    if (progress === null || progress >= 100) return undefined;
    const timer = setTimeout(async () => {
      try {
        const reply = await get('/api/exportProgress');
        setProgressError(null);
        setProgress(reply.exportProgress < 0 ? 0 : reply.exportProgress);
      } catch (err) {
        setProgressError(err);
        if (isTransient(err)) setAsked((n) => n + 1);
        else setProgress(null);
      }
    }, 500);
    return () => clearTimeout(timer);
  }, [progress, asked]);
  const exportCapture = async (e) => {
    e.preventDefault();
    setError(null);
    try {
      await post('/api/commands/export', filename ? { filename } : undefined);
      setExported(filename || defaultExport);
      rememberExport(filename || defaultExport);
      setProgress(0);
    } catch (err) {
      setError(err);
    }
  };
  return html`<${Page} title="Commands">
    <${ErrorBox} error=${error || progressError} />
    <div class="buttons">${commands.map(([name, icon, label]) => html`<button type="button" id=${'cmd-' + name}
      disabled=${!writable} onClick=${() => (questions[name] ? setAsking(name) : run(name))}><${Icon} name=${icon} /> ${label}</button>`)}</div>
    ${asking && html`<${Confirm} key=${asking} question=${questions[asking]} opener=${document.getElementById('cmd-' + asking)}
      onYes=${() => { const name = asking; setAsking(null); run(name); }} onNo=${() => setAsking(null)} />`}
    ${done && html`<p class="ok" role="status">${done}</p>`}
    <h2>Export the captured packets</h2>
    <form class="inline-form" onSubmit=${exportCapture}>
      <label>File name (optional)<input value=${filename} onInput=${(e) => setFilename(e.currentTarget.value)} placeholder="trace.pcap" /></label>
      <button type="submit" id="cmd-export" disabled=${!writable || (progress !== null && progress < 100)}><${Icon} name="download" /> Export</button>
    </form>
    ${progress !== null && html`<div class="progress-row"><progress id="export-progress" max="100" value=${Math.min(progress, 100)}></progress>
      <span>${progress === 255 ? 'The export file could not be created.' : progress >= 100 ? 'Export finished.' : progress + ' %'}</span>
      ${progress >= 100 && progress !== 255 && html`<button type="button" id="export-download"
        onClick=${() => download(`/api/files/${encodeURIComponent(exported)}`, exported).catch(setError)}><${Icon} name="download" /> Download ${exported}</button>`}</div>`}
    ${!writable && html`<p class="muted">Your account may not run commands.</p>`}
  </${Page}>`;
}
