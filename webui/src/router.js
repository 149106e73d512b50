// Hash routing: "#/scopes", "#/instances/3". The route is a signal the views follow.
import { signal } from '@preact/signals';

function parse() {
  const parts = (location.hash.replace(/^#\/?/, '') || 'scopes').split('/').map(decodeURIComponent);
  return { name: parts[0], args: parts.slice(1) };
}

export const route = signal(parse());
window.addEventListener('hashchange', () => {
  route.value = parse();
});

export function go(path) {
  location.hash = '#/' + path;
}
