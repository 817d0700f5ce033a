// "Ouvir": plays in this browser what a profile sends, through an <audio> element that reads the profile's live
// stream. The button is a toggle for the selected profile; several profiles may be heard at once.
'use strict';

window.VelmoraListen = (function () {
  const $ = (id) => document.getElementById(id);
  const { danger, announce } = window.VelmoraUi;
  const FAILURE = 'Não foi possível ouvir este perfil.';
  const BLOCKED = 'O navegador não deixou tocar o áudio. Pressione Ouvir novamente.';

  const heard = new Map();  // profile id -> { audio, name }
  let current = null;       // the selected profile: { id, name }

  function drawButton() {
    const button = $('listen-button');
    const on = !!(current && heard.has(current.id));
    button.setAttribute('aria-pressed', on ? 'true' : 'false');
    button.classList.toggle('btn-primary', on);
    button.classList.toggle('btn-outline-primary', !on);
    button.disabled = !current;
  }

  function stop(id, announceIt) {
    const entry = heard.get(id);
    if (!entry) return;
    heard.delete(id);
    entry.audio.pause();
    entry.audio.removeAttribute('src');
    entry.audio.load();  // closes the connection, which ends the stream on the server
    entry.audio.remove();
    if (announceIt) announce('Parou de ouvir o perfil ' + entry.name + '.');
    drawButton();
  }

  // The audio element does not say why the server refused: ask once more and read the answer's text.
  async function refusalText(url) {
    const controller = new AbortController();
    try {
      const response = await fetch(url, { credentials: 'same-origin', signal: controller.signal });
      if (response.ok) {
        controller.abort();
        return FAILURE;
      }
      if (response.status === 401) {
        window.location.assign('/login');
        return 'Sessão encerrada.';
      }
      const data = await response.json().catch(() => null);
      return (data && data.error) || FAILURE;
    } catch (error) {
      return FAILURE;
    }
  }

  function start(id, name) {
    const url = '/api/profile/' + encodeURIComponent(id) + '/listen';
    const audio = document.createElement('audio');
    audio.preload = 'none';
    audio.dataset.profile = id;
    const entry = { audio, name };
    heard.set(id, entry);
    const mine = () => heard.get(id) === entry;
    audio.addEventListener('error', async () => {
      if (!mine()) return;
      stop(id, false);
      danger(await refusalText(url));
    });
    audio.addEventListener('ended', () => {
      if (mine()) stop(id, true);
    });
    audio.src = url;
    $('listen-audio').appendChild(audio);
    drawButton();
    audio.play().then(() => {
      if (mine()) announce('Ouvindo o perfil ' + name + '.');
    }, (error) => {
      // A refused or broken stream is told by the error event; a blocked autoplay only here.
      if (!mine() || !error || error.name !== 'NotAllowedError') return;
      stop(id, false);
      danger(BLOCKED);
    });
  }

  $('listen-button').addEventListener('click', () => {
    if (!current) return;
    if (heard.has(current.id)) stop(current.id, true);
    else start(current.id, current.name);
  });

  // Called by the page at every redraw: the selected profile (or none) and the profiles that still exist.
  function update(selected, rows) {
    const names = new Map(rows.map((r) => [r.id, r.name]));
    Array.from(heard.keys()).forEach((id) => { if (!names.has(id)) stop(id, true); });
    current = selected && names.has(selected) ? { id: selected, name: names.get(selected) } : null;
    drawButton();
  }

  return { update };
})();
