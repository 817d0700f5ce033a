// The web manager's page in real headless Chromium: log in, create a profile against the built-in TeamTalk
// server, see it connect, read its log, change a setting, move it to another channel, talk to it in the
// chat box, change the extractor's index, restart the program and stay logged in, log out. Screenshots go to the artifacts folder given on the command line.
//
//   node manager_flow.mjs <velmora-bot executable> <artifacts folder>

import { spawn } from 'node:child_process';
import fs from 'node:fs';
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
  console.error('uso: node manager_flow.mjs <velmora-bot> <pasta de artefatos>');
  process.exit(2);
}
fs.mkdirSync(artifacts, { recursive: true });
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-page-'));
const USER = 'admin';
const PASSWORD = 'senha-de-teste';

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

const port = await freePort();
const base = `http://127.0.0.1:${port}`;
const programLog = fs.openSync(path.join(artifacts, 'velmora-bot.out'), 'w');
// The login comes from the environment at every start, as an operator's service file gives it.
function startProgram() {
  const child = spawn(executable, ['--local-teamtalk', '--data-dir', path.join(work, 'data')], {
    env: { ...process.env, VELMORA_BOT_WEB_PORT: String(port), VELMORA_BOT_WEB_HOST: '127.0.0.1',
      VELMORA_BOT_WEB_USER: USER, VELMORA_BOT_WEB_PASSWORD: PASSWORD, VELMORA_DISABLE_EXTRACTOR_UPDATE: '1' },
    stdio: ['ignore', programLog, programLog],
  });
  return [child, new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })))];
}
let [program, exited] = startProgram();
const giveUpAfter = (ms) => new Promise((resolve) => setTimeout(() => resolve(null), ms));

let context;
let failure = null;
const problems = [];
let step = 0;
async function shot(page, name) {
  step += 1;
  await page.screenshot({ path: path.join(artifacts, `${String(step).padStart(2, '0')}-${name}.png`), fullPage: true });
}

try {
  await waitForServer(base + '/login', program, Date.now() + 60000);
  context = await chromium.launchPersistentContext(path.join(work, 'chromium-profile'), {
    executablePath: process.env.VELMORA_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1280, height: 900 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const page = context.pages()[0] || await context.newPage();
  page.setDefaultTimeout(30000);
  page.on('console', (message) => { if (message.type() === 'error') problems.push('console: ' + message.text()); });
  page.on('pageerror', (error) => problems.push('page: ' + error.message));
  page.on('dialog', (dialog) => dialog.accept());

  // Log in.
  await page.goto(base + '/');
  check((await page.title()) === 'Entrar — Velmora-bot', 'a página de login não abriu');
  await page.getByLabel('Usuário').fill(USER);
  await page.getByLabel('Senha').fill('errada');
  await page.getByRole('button', { name: 'Entrar' }).click();
  await page.getByText('Usuário ou senha inválidos.').waitFor();
  await shot(page, 'login-recusado');
  await page.getByLabel('Usuário').fill(USER);
  await page.getByLabel('Senha').fill(PASSWORD);
  await page.getByRole('button', { name: 'Entrar' }).click();
  await page.waitForURL(base + '/');
  check((await page.title()) === 'Velmora-bot — Gerenciador de perfis', 'o gerenciador não abriu');
  await page.getByText('Nenhum perfil criado ainda. Crie um perfil para começar.').waitFor();
  check((await page.locator('#summary').textContent()) === 'Nenhum perfil criado ainda.', 'resumo sem perfis');
  await page.getByRole('tab', { name: 'Configurações do programa' }).waitFor();
  await shot(page, 'sem-perfis');

  // Create a profile against the built-in server; its host is any name.
  await page.getByRole('button', { name: 'Novo perfil' }).click();
  const dialog = page.getByRole('dialog', { name: 'Criar perfil' });
  await dialog.waitFor();
  await dialog.getByLabel('Endereço do servidor').fill('meu.servidor.invalid');
  check((await dialog.getByLabel('Apelido').inputValue()) === 'Velmora-bot', 'apelido inicial');
  await shot(page, 'criar-perfil');
  await dialog.getByRole('button', { name: 'Salvar' }).click();
  await dialog.waitFor({ state: 'hidden' });
  await page.locator('#profile-select option', { hasText: 'Velmora-bot — Conectado' }).waitFor({ state: 'attached', timeout: 60000 });
  await page.locator('#summary', { hasText: '1 perfil criado. 1 em execução; nenhum parado.' }).waitFor();
  await shot(page, 'conectado');

  // Its log, and focus kept in it across refreshes.
  const detail = page.getByLabel('Status do perfil');
  await page.waitForFunction(() => document.getElementById('log-detail').value.includes('Perfil iniciado.'));
  await detail.focus();
  // Two refreshes of the page pass (the second starts only after the first has been drawn).
  for (let i = 0; i < 2; i += 1) await page.waitForResponse((r) => r.url().includes('/api/state'));
  check(await page.evaluate(() => document.activeElement.id === 'log-detail'), 'o foco saiu do registro após a atualização');
  const channels = await page.locator('#channel-list option').allTextContents();
  check(channels[0] === 'Servidor local do Velmora-bot', 'raiz da lista de canais: ' + channels[0]);
  check(channels.some((c) => c.trim() === 'Conversa'), 'canal Conversa na lista: ' + channels.join('|'));
  await shot(page, 'registro-e-canais');

  // Change a setting.
  await page.getByRole('tab', { name: 'Configurações do perfil' }).click();
  await page.getByRole('tab', { name: 'Reprodução' }).click();
  const maximum = page.getByLabel('Volume máximo');
  await maximum.fill('80');
  await maximum.press('Tab');
  await page.locator('#status-live', { hasText: 'Volume máximo: salvo.' }).waitFor({ state: 'attached' });
  await page.getByRole('tab', { name: 'Geral' }).click();
  await page.locator('#spanel-general').getByLabel('Mensagem de status', { exact: true }).fill('Tocando no modo local');
  await page.getByRole('button', { name: 'Alterar mensagem de status' }).click();
  await page.getByRole('button', { name: 'Alterar mensagem de status' }).waitFor({ state: 'hidden' });
  await shot(page, 'configuracoes-do-perfil');

  // Join another channel with the keyboard.
  await page.getByRole('tab', { name: 'Principal' }).click();
  const list = page.getByLabel('Lista de canais');
  const conversa = await page.locator('#channel-list option', { hasText: 'Conversa' }).getAttribute('value');
  await list.selectOption(conversa);
  await list.press('Enter');
  await page.waitForFunction(() => document.getElementById('log-detail').value.includes('/Conversa/'), null, { timeout: 30000 });
  check((await list.inputValue()) === conversa, 'o canal escolhido continua selecionado');
  await shot(page, 'outro-canal');

  // Talk to the bot from the chat box; its help says that local links are fine in this mode.
  check((await page.locator('#chat-help').textContent()).includes('rede local são aceitos'),
    'a ajuda do chat não diz que links locais são aceitos no modo local');
  await page.getByLabel('Mensagem', { exact: true }).fill('h');
  await page.getByRole('button', { name: 'Enviar' }).click();
  await page.locator('#chat-log li', { hasText: 'h ou help' }).first().waitFor({ timeout: 30000 });
  await shot(page, 'chat-ajuda');

  // Cookies: once saved, "Atualizar cookies" opens the editing area and "Remover cookies" stays at hand.
  await page.locator('#cookies-entry', { hasText: 'Definir cookies' }).dispatchEvent('click');
  const cookies = page.getByRole('dialog', { name: 'Definir cookies' });
  await cookies.getByLabel('Conteúdo dos cookies').fill('# Netscape HTTP Cookie File\n.youtube.com\tTRUE\t/\tTRUE\t2000000000\tPREF\tf1=1\n');
  await cookies.getByRole('button', { name: 'Salvar cookies' }).click();
  await page.locator('#alert-area', { hasText: 'Cookies salvos.' }).waitFor();
  const managed = page.getByRole('dialog', { name: 'Gerenciar cookies' });
  await managed.getByRole('button', { name: 'Atualizar cookies' }).click();
  await page.getByRole('dialog', { name: 'Atualizar cookies' }).waitFor();
  check(await page.locator('#cookies-remove').isVisible(), '"Atualizar cookies" escondeu "Remover cookies"');
  check(await page.locator('#cookies-save').isVisible(), '"Atualizar cookies" não mostrou "Salvar cookies"');
  check(!(await page.locator('#cookies-refresh').isVisible()), '"Atualizar cookies" continua visível');
  await shot(page, 'atualizar-cookies');
  await page.locator('#cookies-remove').click();
  await page.getByRole('dialog', { name: 'Atualizar cookies' }).waitFor({ state: 'hidden' });

  // Program settings: the extractor's package index takes only https:// and the current password.
  await page.getByRole('tab', { name: 'Configurações do programa' }).click();
  const index = page.getByLabel('Índice de pacotes do extrator de mídia');
  const current = page.getByLabel('Senha atual da interface web');
  const saveProgram = page.getByRole('button', { name: 'Salvar configurações do programa' });
  await index.fill('http://espelho.exemplo/pypi');
  await current.fill(PASSWORD);
  await saveProgram.click();
  await page.locator('#alert-area', { hasText: 'Informe o índice de pacotes como um endereço https://.' }).waitFor();
  await index.fill('https://espelho.exemplo/pypi');
  await current.fill('');
  await saveProgram.click();
  await page.locator('#alert-area', { hasText: 'Informe a senha atual da interface web para trocar o índice de pacotes.' }).waitFor();
  await shot(page, 'indice-sem-senha');
  await current.fill(PASSWORD);
  await saveProgram.click();
  await page.locator('#program-status', { hasText: 'Configurações salvas' }).waitFor({ timeout: 30000 });
  check((await index.inputValue()) === 'https://espelho.exemplo/pypi', 'o índice de pacotes salvo aparece no campo');
  check((await current.inputValue()) === '', 'a senha atual fica no campo depois de salvar');
  await shot(page, 'configuracoes-do-programa');

  // A restart with the same login in the environment keeps this browser's session, and the saved settings
  // kept the manager on loopback.
  await page.goto('about:blank');  // no refresh of the page meanwhile
  program.kill('SIGTERM');
  const stopped = await Promise.race([exited, giveUpAfter(30000)]);
  check(stopped && stopped.code === 0, 'o programa não terminou bem para o reinício: ' + JSON.stringify(stopped));
  [program, exited] = startProgram();
  await waitForServer(base + '/login', program, Date.now() + 60000);
  await page.goto(base + '/');
  check(page.url() === base + '/', 'o reinício encerrou a sessão: ' + page.url());
  await page.getByRole('tab', { name: 'Configurações do programa' }).click();
  await page.locator('#extractor-index').waitFor();
  const settings = await page.evaluate(async () => (await fetch('/api/program-settings')).json());
  check(settings.host === '127.0.0.1', 'o gerenciador saiu do endereço local: ' + settings.host);
  await shot(page, 'depois-do-reinicio');

  // Log out.
  await page.getByRole('button', { name: 'Sair' }).click();
  await page.waitForURL(base + '/login');
  await shot(page, 'saiu');
  const after = await page.evaluate(async () => (await fetch('/api/state')).status);
  check(after === 401, 'a sessão continua válida depois de sair: ' + after);

  const csp = problems.filter((p) => /Content Security Policy|Refused to/.test(p));
  check(csp.length === 0, 'violações de CSP: ' + csp.join('\n'));
  // Refusals the flow asks for on purpose: the wrong login (401), the index without https:// or password (400).
  const errors = problems.filter((p) => !/status of 40[013]/.test(p));
  check(errors.length === 0, 'erros na página: ' + errors.join('\n'));
} catch (error) {
  failure = error;
  if (context) {
    const page = context.pages()[0];
    if (page) await page.screenshot({ path: path.join(artifacts, 'falha.png'), fullPage: true }).catch(() => {});
  }
} finally {
  if (context) await context.close().catch(() => {});
  program.kill('SIGTERM');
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
  console.error('registro do programa:', path.join(artifacts, 'velmora-bot.out'));
  process.exit(1);
}
console.log('ok: capturas em', artifacts);
