import { useState } from 'preact/hooks';
import { html, Icon } from '../ui.js';
import { login, sessionNote, idleExpirySeconds } from '../api.js';

export function Login() {
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const submit = async (e) => {
    e.preventDefault();
    const form = e.currentTarget;
    const username = form.username.value;
    const password = form.password.value;
    // The field is cleared at once: the page keeps no password.
    form.password.value = '';
    setBusy(true);
    setError('');
    let failed = false;
    try {
      await login(username, password);
    } catch (err) {
      setError(err.message);
      failed = true;
    } finally {
      setBusy(false);
    }
    // The button was disabled while busy, which dropped the focus to the page: it goes to
    // the password, to be typed again.
    if (failed) requestAnimationFrame(() => form.password && form.password.focus());
  };
  return html`<main class="login">
    <form class="login-box" onSubmit=${submit} aria-labelledby="login-title">
      <img src="/img/logo.png" alt="Quorvane" width="240" height="60" />
      <h1 id="login-title">PTP network monitor</h1>
      ${sessionNote.value && html`<p class="note">${sessionNote.value}</p>`}
      <label>User name<input name="username" autocomplete="username" required autofocus /></label>
      <label>Password<input name="password" type="password" autocomplete="current-password" required /></label>
      ${error && html`<p class="error" role="alert" id="login-error"><${Icon} name="error_outline" /> ${error}</p>`}
      <button type="submit" disabled=${busy}><${Icon} name="login" /> Log in</button>
      <p class="muted">Sessions end after ${idleExpirySeconds / 60} minutes without use.</p>
      <img class="maker" src="/img/zelmar_logo.png" alt="Zelmar" width="100" height="30" />
    </form>
  </main>`;
}
