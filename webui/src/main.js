// The page: log-in while there is no session, otherwise the navigation and the open view.
import { render, Component } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { html, Icon, fmtBytes } from './ui.js';
import { session, logout, lastUse, idleExpirySeconds, get, serviceDown } from './api.js';
import { usePoll } from './poll.js';
import { route } from './router.js';
import { Login } from './views/Login.js';
import { Home } from './views/Home.js';
import { Scopes, Segments } from './views/Scopes.js';
import { DevicesMap, DevicesVendors, DeviceDetail } from './views/Devices.js';
import { InstanceList, InstanceDetail } from './views/Instances.js';
import { TrafficOverview, TrafficHistory, TrafficStatistics, AnalysisStatistics } from './views/Traffic.js';
import { Events, EventAnalysis } from './views/Events.js';
import { PacketList, PacketDetail } from './views/Packets.js';
import { Config } from './views/Config.js';
import { Commands } from './views/Commands.js';
import { Files } from './views/Files.js';
import { Custom } from './views/Custom.js';
import { Supervision } from './views/Supervision.js';
import { Account } from './views/Account.js';

// Route name → view, and the navigation built from the same table.
const views = {
  home: { view: Home, title: 'All views', icon: 'dashboard' },
  scopes: { view: Scopes, title: 'Scopes', icon: 'hub' },
  segments: { view: Segments, title: 'Segments', icon: 'lan' },
  map: { view: DevicesMap, title: 'Devices map', icon: 'account_tree' },
  vendors: { view: DevicesVendors, title: 'Vendors', icon: 'factory' },
  devices: { view: DeviceDetail, arg: true, fallback: DevicesMap },
  instances: { view: InstanceList, title: 'Instances', icon: 'settings_input_component', detail: InstanceDetail },
  traffic: { view: TrafficOverview, title: 'Traffic', icon: 'swap_vert' },
  history: { view: TrafficHistory, title: 'History', icon: 'show_chart' },
  statistics: { view: TrafficStatistics, title: 'Statistics', icon: 'table_chart' },
  analysis: { view: AnalysisStatistics, title: 'Analysis', icon: 'insights' },
  events: { view: Events, title: 'Events', icon: 'notifications' },
  eventanalysis: { view: EventAnalysis, title: 'Event analysis', icon: 'analytics' },
  packets: { view: PacketList, title: 'Packets', icon: 'list', detail: PacketDetail },
  config: { view: Config, title: 'Configuration', icon: 'tune' },
  commands: { view: Commands, title: 'Commands', icon: 'play_circle' },
  files: { view: Files, title: 'Files', icon: 'folder' },
  custom: { view: Custom, title: 'Customisation', icon: 'edit' },
  supervision: { view: Supervision, title: 'Supervision', icon: 'router' },
  account: { view: Account, title: 'Account', icon: 'person' },
};

// A route that names no view says so.
function NotFound({ name }) {
  return html`<section class="page"><header class="page-head"><h1>Not found</h1></header>
    <p class="note" id="not-found">There is no view "${name}". <a href="#/home">All views</a></p></section>`;
}

function chooseView({ name, args }) {
  const entry = views[name];
  if (!entry) return html`<${NotFound} name=${name} />`;
  if (entry.arg) return args[0] !== undefined ? html`<${entry.view} id=${args[0]} />` : html`<${entry.fallback} />`;
  if (entry.detail && args[0] !== undefined) return html`<${entry.detail} key=${args[0]} id=${args[0]} />`;
  return html`<${entry.view} />`;
}

// Minutes left before the service drops an idle session.
function Expiry() {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), 15000);
    return () => clearInterval(t);
  }, []);
  const left = Math.min(idleExpirySeconds, Math.max(0, idleExpirySeconds - Math.floor((now - lastUse.value) / 1000)));
  return html`<span class="muted" title="Sessions end after 15 minutes without a request">session ${Math.ceil(left / 60)} min</span>`;
}

// A view that fails to render shows what went wrong instead of a blank page.
class Guard extends Component {
  componentDidCatch(error) {
    this.setState({ error });
  }

  render({ children }, { error }) {
    if (!error) return children;
    return html`<section class="page oops"><img src="/img/oops_sad.png" alt="" width="96" height="96" />
      <h1>This view could not be shown</h1><p class="error">${String(error.message || error)}</p>
      <button type="button" onClick=${() => this.setState({ error: null })}>Try again</button></section>`;
  }
}

// What the service is doing: capture running and from where, its version and memory use;
// when it stops answering, since when the figures on the page are stale.
function Status() {
  const { data, error } = usePoll(async () => {
    const [info, captures, memory] = await Promise.all([get('/api/info'), get('/api/captures').catch(() => []), get('/api/memory').catch(() => null)]);
    return { info, captures, memory, at: Date.now() };
  }, 5000);
  const [staleSince, setStaleSince] = useState(null);
  useEffect(() => {
    if (error && staleSince === null) setStaleSince(data ? data.at : Date.now());
    if (!error && staleSince !== null) setStaleSince(null);
  }, [error, data]);
  // A service that keeps refusing while busy answers all the same: it is busy, not gone.
  const since = staleSince !== null && new Date(staleSince).toISOString().slice(11, 19);
  if (!data && !error) return null;
  const source = (c) => c.interface || c.name || (c.file && String(c.file).split('/').pop()) || c.host || c.remote || c.source || '';
  // A recording that has been read is not being captured, whatever the flag says.
  const capturing = data && data.info.running && (data.captures || []).some((c) => c.type !== 'file');
  const sources = data ? (Array.isArray(data.captures) ? data.captures : []).map(source).filter(Boolean).join(', ') : '';
  const used = data && data.memory && data.memory.used ? data.memory.used.total : null;
  const max = data && data.memory ? data.memory.maxBytes : null;
  const limit = data && data.memory ? data.memory.modelLimit : null;
  return html`<span class="status" id="service-status" role="status">
    ${serviceDown.value ? html`<span class="stale" id="not-answering">Service not answering</span>` : data && html`<span class=${capturing ? 'ok' : 'muted'}>${capturing ? 'Capturing' : data.info.running ? 'Recording' : 'Not capturing'}${sources ? ' from ' + sources : ''}</span>`}
    ${data && html`
      <span class="muted">v${data.info.version}</span>${typeof used === 'number' ? html`<span class="muted">memory ${fmtBytes(used)}${typeof max === 'number' ? ' of ' + fmtBytes(max) : ''}</span>` : ''}${limit && limit.refusing ? html`<span class="stale" id="clocks-refused">New PTP clocks are refused: the memory setting allows ${limit.allows}</span>` : ''}`}
    ${staleSince !== null && (error && error.busy && !serviceDown.value
      ? html`<span class="stale" id="busy-note">The service has been busy since ${since} UTC: figures are stale</span>`
      : html`<span class="stale" id="stale-note">No answer from the service since ${since} UTC: figures are stale</span>`)}
  </span>`;
}

function Shell() {
  const current = route.value;
  const entry = views[current.name] || views.scopes;
  const [menuOpen, setMenuOpen] = useState(false);
  // A title per view, and the focus on its heading after a move, for screen readers.
  useEffect(() => {
    document.title = `${views[current.name] ? entry.title || 'Device' : 'Not found'}${current.args.length ? ' ' + current.args.join('/') : ''} – PTP Quorvane`;
    setMenuOpen(false);
    const heading = document.querySelector('main h1');
    if (heading && document.activeElement && document.activeElement.closest && document.activeElement.closest('nav.side')) {
      heading.setAttribute('tabindex', '-1');
      heading.focus();
    }
  }, [current.name, current.args.join('/')]);
  // Just logged in, the focus would be on the page itself: it goes to the view.
  useEffect(() => {
    if (!document.activeElement || document.activeElement === document.body) document.getElementById('content')?.focus();
  }, []);
  return html`<div class=${menuOpen ? 'shell menu-open' : 'shell'}>
    <a class="skip" href="#content" onClick=${(e) => { e.preventDefault(); const m = document.getElementById('content'); m.focus(); }}>Skip to the content</a>
    <nav class="side" aria-label="Views">
      <a class="brand" href="#/home"><img src="/img/logo.png" alt="Quorvane" width="160" height="40" /></a>
      <ul id="views-menu">${Object.entries(views).filter(([, v]) => v.title).map(([name, v]) => html`<li>
        <a href=${'#/' + name} class=${current.name === name ? 'active' : ''} aria-current=${current.name === name ? 'page' : undefined}>
          <${Icon} name=${v.icon} /> ${v.title}</a></li>`)}</ul>
    </nav>
    <div class="main">
      <header class="top">
        <button type="button" class="menu-button" aria-expanded=${menuOpen} aria-controls="views-menu"
          onClick=${() => setMenuOpen(!menuOpen)}><${Icon} name="menu" /> Menu</button>
        <${Status} />
        <span class="user"><${Icon} name="person" /> ${session.value.username}</span>
        <${Expiry} />
        <button type="button" id="logout" onClick=${logout}><${Icon} name="logout" /> Log out</button>
      </header>
      <main id="content" tabindex="-1"><${Guard} key=${current.name + '/' + current.args.join('/')}>${chooseView(current)}</${Guard}></main>
    </div>
  </div>`;
}

function App() {
  return session.value ? html`<${Shell} />` : html`<${Login} />`;
}

render(html`<${App} />`, document.getElementById('app'));
