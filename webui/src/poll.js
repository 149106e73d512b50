// Polling of what the open view shows: the loader runs at once and then every period
// while the component is mounted; nothing runs for views that are not shown. A loader that
// failed for no fault of its own (no answer, or the service busy) runs again as soon as the
// service answers again, also one that runs only once (period 0): a view opened during an
// outage fills itself once it is over, without a reload.
import { useEffect, useRef, useState } from 'preact/hooks';
import { serviceBack, isTransient } from './api.js';

export function usePoll(loader, periodMs, deps = []) {
  const [state, setState] = useState({ data: undefined, error: null, loading: true });
  const tick = useRef(0);
  useEffect(() => {
    let stopped = false;
    let timer = 0;
    let running = false;
    let failed = false;
    const run = async () => {
      clearTimeout(timer);
      running = true;
      const id = ++tick.current;
      try {
        const data = await loader();
        failed = false;
        // Drawing waits for a task of its own, so that a large answer's handling and its
        // drawing do not add up to one long task.
        await new Promise((resolve) => setTimeout(resolve, 0));
        // The same answer object as before: nothing changed, nothing to render.
        if (!stopped && id === tick.current)
          setState((s) => (s.data === data && !s.error && !s.loading ? s : { data, error: null, loading: false }));
      } catch (error) {
        failed = isTransient(error);
        if (!stopped && id === tick.current) setState((s) => ({ data: s.data, error, loading: false }));
      }
      running = false;
      if (!stopped && periodMs > 0) timer = setTimeout(run, periodMs);
    };
    setState((s) => ({ ...s, loading: true }));
    run();
    // subscribe calls at once with the present count: only later counts mean an answer again.
    let first = true;
    const unsubscribe = serviceBack.subscribe(() => {
      if (first) first = false;
      else if (failed && !running && !stopped) run();
    });
    return () => {
      stopped = true;
      clearTimeout(timer);
      unsubscribe();
    };
  }, deps);
  const reload = () => loader().then((data) => setState({ data, error: null, loading: false }),
    (error) => setState((s) => ({ ...s, error })));
  return { ...state, reload };
}
