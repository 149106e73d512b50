// Polling of what the open view shows: the loader runs at once and then every period
// while the component is mounted; nothing runs for views that are not shown.
import { useEffect, useRef, useState } from 'preact/hooks';

export function usePoll(loader, periodMs, deps = []) {
  const [state, setState] = useState({ data: undefined, error: null, loading: true });
  const tick = useRef(0);
  useEffect(() => {
    let stopped = false;
    let timer = 0;
    const run = async () => {
      const id = ++tick.current;
      try {
        const data = await loader();
        // Drawing waits for a task of its own, so that a large answer's handling and its
        // drawing do not add up to one long task.
        await new Promise((resolve) => setTimeout(resolve, 0));
        // The same answer object as before: nothing changed, nothing to render.
        if (!stopped && id === tick.current)
          setState((s) => (s.data === data && !s.error && !s.loading ? s : { data, error: null, loading: false }));
      } catch (error) {
        if (!stopped && id === tick.current) setState((s) => ({ data: s.data, error, loading: false }));
      }
      if (!stopped && periodMs > 0) timer = setTimeout(run, periodMs);
    };
    setState((s) => ({ ...s, loading: true }));
    run();
    return () => {
      stopped = true;
      clearTimeout(timer);
    };
  }, deps);
  const reload = () => loader().then((data) => setState({ data, error: null, loading: false }),
    (error) => setState((s) => ({ ...s, error })));
  return { ...state, reload };
}
