import { useState } from 'preact/hooks';
import { html, Page, ErrorBox, Loading, Table, fmtBytes, Icon, Confirm } from '../ui.js';
import { get, del, download, upload, session, fileSize, exportNames, forgetExport, isTransient } from '../api.js';
import { usePoll } from '../poll.js';

// The file list, and the exports this browser knows the names of that are there now.
async function loadFiles() {
  const list = await get('/api/files');
  const names = exportNames();
  const sizes = await Promise.all(names.map((n) => fileSize(`/api/files/${encodeURIComponent(n)}`).then((size) => {
    if (size === null) forgetExport(n);
    return size;
  }, () => null)));
  return { ...list, exports: names.map((filename, n) => ({ filename, size: sizes[n] })).filter((f) => f.size !== null) };
}
const titles = { capture: 'Capture files', img: 'Images', exports: 'Exports' };

export function Files() {
  const { data, error, reload } = usePoll(loadFiles, 3000);
  const [actionError, setActionError] = useState(null);
  const [deleting, setDeleting] = useState(null);  // {dir, file} asked about
  const writable = session.value && session.value.writeAccess;
  const act = (fn) => async (...args) => {
    setActionError(null);
    try {
      await fn(...args);
      reload();
    } catch (err) {
      setActionError(err);
    }
  };
  // A refused upload says so and clears its input as well as an accepted one. It is not
  // sent again unasked: the service refused it busy, and the user may try again with the
  // file chosen.
  const [refused, setRefused] = useState(null);  // {dir, file, error}
  const sendFile = async (dir, file) => {
    setActionError(null);
    setRefused(null);
    try {
      await upload(dir, file);
      reload();
    } catch (error) {
      setRefused({ dir, file, error });
    }
  };
  const onUpload = (dir, input) => {
    const file = input.files[0];
    input.value = '';
    if (file) sendFile(dir, file);
  };
  // Names may hold "#", "?" or "%": the path is built from the encoded name.
  const filePath = (dir, f) => `/api/files/${dir === 'exports' ? '' : dir + '/'}${encodeURIComponent(f.filename)}`;
  const table = (dir) => html`<h2 id=${'files-' + dir} tabindex="-1">${titles[dir]}</h2>
    <${Table} label=${dir} rowKey=${(f) => f.filename} columns=${[
      { title: 'Name', cell: (f) => html`<span class="filename">${f.filename}</span>` },
      { title: 'Size', cls: 'num', cell: (f) => fmtBytes(f.size) },
      { title: '', cell: (f) => html`<button type="button" onClick=${act(() => download(filePath(dir, f), f.filename))}><${Icon} name="download" /> Download</button>
        ${dir !== 'exports' && html`<button type="button" disabled=${!writable} onClick=${(e) => setDeleting({ dir, f, opener: e.currentTarget })}><${Icon} name="delete" /> Delete</button>`}` },
    ]} rows=${(data && data[dir]) || []} />
    ${dir === 'exports' ? html`<p class="muted small" id="exports-note">Exports made from this browser with the Commands view, while
      they are there.${data && data.exports.length ? '' : ' None now.'}</p>`
    : html`<label class="upload">Upload into ${dir}<input type="file" disabled=${!writable} onChange=${(e) => onUpload(dir, e.currentTarget)} /></label>`}`;
  return html`<${Page} title="Files">
    <${ErrorBox} error=${error && error.status === 405 ? { message: 'The file server is switched off in the configuration ("api", "fileServer").' } : error} />
    <${ErrorBox} error=${actionError} />
    ${refused && html`<p class="error" role="alert" id="upload-refused"><${Icon} name="error_outline" /> ${
      `${refused.file.name} was not uploaded into ${refused.dir}: ${refused.error.message}`}${isTransient(refused.error) && html` <button
        type="button" id="upload-again" onClick=${() => sendFile(refused.dir, refused.file)}>Try again</button>`}</p>`}
    ${deleting && html`<${Confirm} key=${deleting.dir + '/' + deleting.f.filename} question=${`Delete ${deleting.f.filename}?`}
      opener=${deleting.opener} onNo=${() => setDeleting(null)} onYes=${() => {
        const d = deleting;
        // Its row, and the button that asked, go with the file: the focus goes to its list.
        document.getElementById('files-' + d.dir)?.focus();
        setDeleting(null);
        act(() => del(filePath(d.dir, d.f)))();
      }} />`}
    ${data === undefined && !error ? html`<${Loading} />` : data && html`${table('capture')}${table('img')}${table('exports')}`}
  </${Page}>`;
}
