// "Ouvir" in real headless Chromium: the program in local mode plays a 440 Hz tone served on 127.0.0.1, the page's
// toggle starts the live stream, a Web Audio analyser on the <audio> element finds the tone, and stopping ends the
// program's encoder thread within a second. A stopped profile's refusal shows as a message. Screenshots go to the
// artifacts folder given on the command line.
//
//   node listen_flow.mjs <velmora-bot executable> <artifacts folder>

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
let chromium;
try {
  ({ chromium } = require('playwright-core'));
} catch (error) {
  console.error('playwright-core não está instalado: rode scripts/setup.sh (npm ci em tests/web/browser).');
  process.exit(1);
}

const [executable, artifacts] = process.argv.slice(2);
if (!executable || !artifacts) {
  console.error('uso: node listen_flow.mjs <velmora-bot> <pasta de artefatos>');
  process.exit(2);
}
fs.mkdirSync(artifacts, { recursive: true });
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-ouvir-'));
const USER = 'admin';
const PASSWORD = 'senha-de-teste';
const TONE_HZ = 440;

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on('error', reject);
  });
}

async function waitForServer(url, program, deadline) {
  while (Date.now() < deadline) {
    if (program.exitCode !== null) throw new Error('o programa terminou com o código ' + program.exitCode);
    try {
      const response = await fetch(url);
      if (response.status === 200) return;
    } catch (error) { /* not listening yet */ }
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
  throw new Error('a interface web não respondeu a tempo');
}

function check(condition, message) {
  if (!condition) throw new Error(message);
}

// A minute of a 440 Hz tone, 48 kHz stereo 16-bit WAV.
function toneWav(seconds) {
  const rate = 48000;
  const frames = rate * seconds;
  const data = Buffer.alloc(frames * 4);
  for (let i = 0; i < frames; i += 1) {
    const value = Math.round(12000 * Math.sin((2 * Math.PI * TONE_HZ * i) / rate));
    data.writeInt16LE(value, i * 4);
    data.writeInt16LE(value, i * 4 + 2);
  }
  const header = Buffer.alloc(44);
  header.write('RIFF', 0);
  header.writeUInt32LE(36 + data.length, 4);
  header.write('WAVEfmt ', 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(2, 22);
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * 4, 28);
  header.writeUInt16LE(4, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36);
  header.writeUInt32LE(data.length, 40);
  return Buffer.concat([header, data]);
}

// The program's threads named after the listening encoder.
function listenThreads(pid) {
  const dir = `/proc/${pid}/task`;
  let count = 0;
  for (const task of fs.readdirSync(dir)) {
    try {
      if (fs.readFileSync(path.join(dir, task, 'comm'), 'utf8').startsWith('VelmoraListen')) count += 1;
    } catch (error) { /* the thread ended meanwhile */ }
  }
  return count;
}

async function waitFor(condition, limitMs) {
  const deadline = Date.now() + limitMs;
  while (Date.now() < deadline) {
    if (condition()) return true;
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
  return condition();
}

const wav = toneWav(60);
const media = http.createServer((req, res) => {
  if (req.url !== '/tom.wav') {
    res.writeHead(404);
    res.end();
    return;
  }
  res.writeHead(200, { 'Content-Type': 'audio/wav', 'Content-Length': wav.length });
  res.end(req.method === 'HEAD' ? undefined : wav);
});
await new Promise((resolve) => media.listen(0, '127.0.0.1', resolve));
const toneUrl = `http://127.0.0.1:${media.address().port}/tom.wav`;

const port = await freePort();
const base = `http://127.0.0.1:${port}`;
const programLog = fs.openSync(path.join(artifacts, 'velmora-bot-ouvir.out'), 'w');
const program = spawn(executable, ['--local-teamtalk', '--data-dir', path.join(work, 'data')], {
  env: { ...process.env, VELMORA_BOT_WEB_PORT: String(port), VELMORA_BOT_WEB_HOST: '127.0.0.1',
    VELMORA_BOT_WEB_USER: USER, VELMORA_BOT_WEB_PASSWORD: PASSWORD, VELMORA_DISABLE_EXTRACTOR_UPDATE: '1' },
  stdio: ['ignore', programLog, programLog],
});
const exited = new Promise((resolve) => program.on('exit', (code, signal) => resolve({ code, signal })));
const giveUpAfter = (ms) => new Promise((resolve) => setTimeout(() => resolve(null), ms));

let context;
let failure = null;
const problems = [];
let step = 0;
async function shot(page, name) {
  step += 1;
  await page.mouse.move(0, 0);  // no hover look on the buttons
  await page.screenshot({ path: path.join(artifacts, `ouvir-${String(step).padStart(2, '0')}-${name}.png`), fullPage: true });
}

try {
  await waitForServer(base + '/login', program, Date.now() + 60000);
  context = await chromium.launchPersistentContext(path.join(work, 'chromium-profile'), {
    executablePath: process.env.VELMORA_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1280, height: 900 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--autoplay-policy=no-user-gesture-required'],
  });
  const page = context.pages()[0] || await context.newPage();
  page.setDefaultTimeout(30000);
  page.on('console', (message) => { if (message.type() === 'error') problems.push('console: ' + message.text()); });
  page.on('pageerror', (error) => problems.push('page: ' + error.message));
  page.on('dialog', (dialog) => dialog.accept());

  await page.goto(base + '/');
  await page.getByLabel('Usuário').fill(USER);
  await page.getByLabel('Senha').fill(PASSWORD);
  await page.getByRole('button', { name: 'Entrar' }).click();
  await page.waitForURL(base + '/');

  // A profile against the built-in server.
  await page.getByRole('button', { name: 'Novo perfil' }).click();
  const dialog = page.getByRole('dialog', { name: 'Criar perfil' });
  await dialog.getByLabel('Endereço do servidor').fill('servidor.local.invalid');
  await dialog.getByRole('button', { name: 'Salvar' }).click();
  await dialog.waitFor({ state: 'hidden' });
  await page.locator('#profile-select option', { hasText: 'Velmora-bot — Conectado' }).waitFor({ state: 'attached', timeout: 60000 });

  const listen = page.getByRole('button', { name: 'Ouvir', exact: true });
  check((await listen.getAttribute('aria-pressed')) === 'false', 'Ouvir começa desligado');
  check(listenThreads(program.pid) === 0, 'um codificador roda antes de alguém ouvir');

  // The bot plays the tone from its link.
  const say = async (text) => {
    await page.getByLabel('Mensagem', { exact: true }).fill(text);
    await page.getByRole('button', { name: 'Enviar' }).click();
  };
  await say(toneUrl);
  await page.locator('#chat-log li', { hasText: 'O que deseja fazer com tom.wav?' }).first().waitFor({ timeout: 30000 });
  await say('1');
  await page.locator('#chat-log li', { hasText: 'Reproduzindo: tom.wav' }).first().waitFor({ timeout: 30000 });

  // Listen, with the keyboard.
  await listen.focus();
  await page.keyboard.press('Enter');
  await page.locator('#status-live', { hasText: 'Ouvindo o perfil Velmora-bot.' }).waitFor({ state: 'attached' });
  check((await listen.getAttribute('aria-pressed')) === 'true', 'Ouvir não ficou pressionado');
  check(listenThreads(program.pid) === 1, 'um codificador para o perfil ouvido: ' + listenThreads(program.pid));
  const heard = await page.evaluate(async (tone) => {
    const audio = document.querySelector('#listen-audio audio');
    const audioContext = new AudioContext();
    const analyser = audioContext.createAnalyser();
    analyser.fftSize = 8192;
    analyser.smoothingTimeConstant = 0;
    audioContext.createMediaElementSource(audio).connect(analyser);
    analyser.connect(audioContext.destination);
    await audioContext.resume();
    const bins = new Float32Array(analyser.frequencyBinCount);
    let best = { hz: 0, db: -Infinity };
    const started = audio.currentTime;
    for (let i = 0; i < 30; i += 1) {
      await new Promise((resolve) => setTimeout(resolve, 100));
      analyser.getFloatFrequencyData(bins);
      let peak = 1;
      for (let k = 2; k < bins.length; k += 1) if (bins[k] > bins[peak]) peak = k;
      if (bins[peak] > best.db) best = { hz: (peak * audioContext.sampleRate) / analyser.fftSize, db: bins[peak] };
      if (Math.abs(best.hz - tone) < 12 && best.db > -50 && i >= 5) break;
    }
    // The context stays open: the element plays through it until it is removed.
    return { ...best, advanced: audio.currentTime - started, paused: audio.paused };
  }, TONE_HZ);
  check(Math.abs(heard.hz - TONE_HZ) < 12 && heard.db > -50, 'o tom de 440 Hz não chegou ao navegador: ' + JSON.stringify(heard));
  check(heard.advanced > 0.5 && !heard.paused, 'o áudio não avançou: ' + JSON.stringify(heard));
  // What the element holds ahead of what it plays stays under a second: the delay the page adds.
  let longest = 0;
  for (let i = 0; i < 10; i += 1) {
    const ahead = await page.evaluate(() => {
      const audio = document.querySelector('#listen-audio audio');
      return audio.buffered.length ? audio.buffered.end(audio.buffered.length - 1) - audio.currentTime : 0;
    });
    longest = Math.max(longest, ahead);
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
  check(longest < 1, 'o navegador acumula mais de um segundo de áudio: ' + longest.toFixed(2) + ' s');
  console.log('tom de ' + heard.hz.toFixed(1) + ' Hz a ' + heard.db.toFixed(1) + ' dB; no máximo ' + longest.toFixed(2) + ' s à frente');
  await shot(page, 'ouvindo');

  // Stop listening: the encoder ends within a second.
  await listen.click();
  const stoppedAt = Date.now();
  await page.locator('#status-live', { hasText: 'Parou de ouvir o perfil Velmora-bot.' }).waitFor({ state: 'attached' });
  check((await listen.getAttribute('aria-pressed')) === 'false', 'Ouvir continuou pressionado');
  check(await page.locator('#listen-audio audio').count() === 0, 'o elemento de áudio ficou na página');
  check(await waitFor(() => listenThreads(program.pid) === 0, 1000 - (Date.now() - stoppedAt)),
    'o codificador continuou depois que ninguém mais ouvia');
  await shot(page, 'parou-de-ouvir');

  // A stopped profile refuses: the page says why and the button goes back.
  await page.locator('#toggle-entry', { hasText: 'Desligar perfil' }).dispatchEvent('click');
  await page.locator('#profile-select option', { hasText: 'Velmora-bot — Desconectado' }).waitFor({ state: 'attached' });
  await listen.click();
  await page.locator('#alert-area', { hasText: 'Este perfil não está em execução. Ligue o perfil para ouvi-lo.' }).waitFor();
  check((await listen.getAttribute('aria-pressed')) === 'false', 'Ouvir ficou pressionado depois da recusa');
  await shot(page, 'recusa-perfil-parado');

  const csp = problems.filter((p) => /Content Security Policy|Refused to/.test(p));
  check(csp.length === 0, 'violações de CSP: ' + csp.join('\n'));
  // The refusal asked for on purpose (409), seen by the audio element and by the page's question.
  const errors = problems.filter((p) => !/status of 409/.test(p) && !/MEDIA_ELEMENT_ERROR|Failed to load resource/.test(p));
  check(errors.length === 0, 'erros na página: ' + errors.join('\n'));
} catch (error) {
  failure = error;
  if (context) {
    const page = context.pages()[0];
    if (page) await page.screenshot({ path: path.join(artifacts, 'ouvir-falha.png'), fullPage: true }).catch(() => {});
  }
} finally {
  if (context) await context.close().catch(() => {});
  program.kill('SIGTERM');
  media.close();
}

const end = await Promise.race([exited, giveUpAfter(30000)]);
if (!end) {
  program.kill('SIGKILL');
  failure = failure || new Error('o programa não terminou após SIGTERM');
} else if (!failure && end.code !== 0) {
  failure = new Error(`o programa terminou com ${end.code ?? end.signal}`);
}
fs.rmSync(work, { recursive: true, force: true });
if (failure) {
  console.error('FALHOU:', failure.message);
  console.error('registro do programa:', path.join(artifacts, 'velmora-bot-ouvir.out'));
  process.exit(1);
}
console.log('ok: capturas em', artifacts);
