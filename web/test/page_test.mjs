// The page in a real browser: serves the built site (build/web/site) on 127.0.0.1, drives Debian's
// Chromium headless through puppeteer-core, gives it the sample recordings, a gzipped one and the
// real recordings of ../shared/recordings (when that folder is there) through the file input, and
// holds what the page shows and offers against the native tool: every row against
// `mapcarve -l --json`, every level file and every entry of the zip against `mapcarve -p` with
// the same options, byte for byte and by name, and every refusal against the command line's own
// words. It also checks that the page asked for nothing outside its own origin, and takes a
// screenshot at a desktop's and a phone's width.
//
//   node web/test/page_test.mjs [--site build/web/site] [--tool build/release/mapcarve] [--shots DIR]
//
// It builds nothing: the web and the release presets are built first.
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';
import zlib from 'node:zlib';

import {unzipSync} from 'fflate';
import puppeteer from 'puppeteer-core';

import {serveSite} from './site_server.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const argument = (name, fallback) => {
    const at = process.argv.indexOf(name);
    return at > 0 ? path.resolve(process.argv[at + 1]) : fallback;
};
const site = argument('--site', path.join(root, 'build/web/site'));
const tool = argument('--tool', path.join(root, 'build/release/mapcarve'));
const shots = argument('--shots', path.join(root, 'build/web/test'));
const recordingsFolder = path.join(root, '../shared/recordings');
const chromium = process.env.CHROMIUM ?? '/usr/bin/chromium';

let passed = 0;
const failures = [];
function check(ok, what) {
    if (ok) passed += 1;
    else failures.push(what);
}
function same(actual, expected, what) {
    const a = JSON.stringify(actual);
    const e = JSON.stringify(expected);
    check(a === e, `${what}: the page has ${a}, the tool ${e}`);
}

for (const needed of [path.join(site, 'index.html'), tool, chromium]) {
    if (!fs.existsSync(needed)) {
        console.error(`${needed} is missing: build the web and release presets first (and install chromium).`);
        process.exit(1);
    }
}

// The recordings, in the order they are given to the page: the samples, the Quake II sample
// gzipped (whole, in two members, cut off, cut off in its trailer) and with map names that are no UTF-8, and the real
// recordings with one of them gzipped.
const inputs = fs.mkdtempSync(path.join(os.tmpdir(), 'mapcarve-page-'));
const names = [];
function addInput(name, bytes) {
    fs.writeFileSync(path.join(inputs, name), bytes);
    names.push(name);
}
addInput('sample.dem', fs.readFileSync(path.join(root, 'examples/sample.dem')));
addInput('sample.dm2', fs.readFileSync(path.join(root, 'examples/sample.dm2')));
const sample2 = fs.readFileSync(path.join(root, 'examples/sample.dm2'));
addInput('packed.dm2.gz', zlib.gzipSync(sample2));
// Two gzip members one behind the other, read on as one stream; and gzip data cut off half-way.
addInput('joined.dm2.gz', Buffer.concat([zlib.gzipSync(sample2.subarray(0, 5000)), zlib.gzipSync(sample2.subarray(5000))]));
const packed = zlib.gzipSync(sample2);
addInput('cut.dm2.gz', packed.subarray(0, packed.length >> 1));
// Cut off in its trailer: every byte of the recording is there, and the tool still ends with the
// exit code of damaged data.
addInput('untrailed.dm2.gz', packed.subarray(0, packed.length - 4));
// Its two levels on base1 renamed to maps of the same length whose names hold a byte of an old
// code page, a different one each: the tool names their files with those bytes, two files.
const [before, first, after] = sample2.toString('latin1').split('base1.bsp');
addInput('oldcodepage.dm2', Buffer.from(`${before}b\xE9se1.bsp${first}b\xE8se1.bsp${after}`, 'latin1'));
if (fs.existsSync(recordingsFolder)) {
    const real = fs.readdirSync(recordingsFolder).filter((n) => /\.(dem|dm2)$/i.test(n)).sort();
    for (const name of real) addInput(name, fs.readFileSync(path.join(recordingsFolder, name)));
    if (real.length > 0) addInput(`gz_${real[0]}.gz`, zlib.gzipSync(fs.readFileSync(path.join(recordingsFolder, real[0]))));
} else {
    console.log(`No recordings folder at ${recordingsFolder}: the page is tried on the samples alone.`);
}

// The native tool, run in the folder of the recordings as a user there would run it.
function native(args) {
    try {
        return {code: 0, out: execFileSync(tool, args, {cwd: inputs, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe']})};
    } catch (error) {
        return {code: error.status, out: `${error.stdout}${error.stderr}`};
    }
}

// A browser names a file with text: the page offers a level file under its name's bytes read as
// UTF-8, or, when they are no UTF-8, as Windows' Western code page reads them.
function offeredName(bytes) {
    try {
        return new TextDecoder('utf-8', {fatal: true}).decode(bytes);
    } catch {
        return new TextDecoder('windows-1252').decode(bytes);
    }
}

// The files below a folder by their paths as the page offers them, read by their names' bytes.
function filesBelow(folder, below = '') {
    const found = new Map();
    for (const entry of fs.readdirSync(folder, {withFileTypes: true, encoding: 'buffer'})) {
        const relative = below === '' ? offeredName(entry.name) : `${below}/${offeredName(entry.name)}`;
        const inner = Buffer.concat([Buffer.from(folder), Buffer.from('/'), entry.name]);
        if (entry.isDirectory()) for (const [p, b] of filesBelow(inner, relative)) found.set(p, b);
        else found.set(relative, fs.readFileSync(inner));
    }
    return found;
}

// The site, served as any static server would; every path asked for is noted.
const served = [];
const server = await serveSite(site, served);
const origin = `http://127.0.0.1:${server.address().port}`;

// The sandbox cannot start as root; as any other user Chromium keeps it.
const args = process.getuid?.() === 0 ? ['--no-sandbox'] : [];
const browser = await puppeteer.launch({executablePath: chromium, headless: true, args});
const page = await browser.newPage();
const asked = [];
const pageErrors = [];
page.on('request', (request) => asked.push(request.url()));
page.on('pageerror', (error) => pageErrors.push(error.message));
browser.on('targetcreated', async (target) => {
    if (target.type() !== 'worker') return;
    const session = await target.createCDPSession().catch(() => null);
    if (session === null) return;
    await session.send('Network.enable').catch(() => {});
    session.on('Network.requestWillBeSent', (event) => asked.push(event.request.url));
});

try {
    await page.setViewport({width: 1280, height: 900});
    await page.goto(`${origin}/`);
    await page.waitForSelector('#recordings');
    await page.waitForFunction(() => document.body.dataset.busy === '0');
    // What a user sees first, before any recording is given.
    fs.mkdirSync(shots, {recursive: true});
    await page.screenshot({path: path.join(shots, 'page-empty.png')});
    const input = await page.$('#recordings');
    await input.uploadFile(...names.map((n) => path.join(inputs, n)));
    await answer(0);

    const sections = await page.$$eval('section.recording', (all) => all.map((s) => s.dataset.name));
    same(sections, names, 'the recordings\' sections, in the order given');

    fs.mkdirSync(shots, {recursive: true});
    await page.screenshot({path: path.join(shots, 'page-desktop.png'), fullPage: true});
    await page.setViewport({width: 390, height: 844});
    await page.screenshot({path: path.join(shots, 'page-phone.png'), fullPage: true});
    await page.setViewport({width: 1280, height: 900});

    await checkRows([]);
    // Each split as the user sets it: the fields, then the button.
    const splits = [
        {fields: {clock: false, slow: '', levels: '', clip: ''}, options: []},
        {fields: {clock: true, slow: '2', levels: '1', clip: ''}, options: ['-t', '-s2', '-L1']},
        {fields: {clock: false, slow: '', levels: '', clip: '0:02-0:08'}, options: ['-c0:02-0:08']},
    ];
    for (const split of splits) {
        await setFields(split.fields);
        await checkRows(split.options);
        await checkSplit(split.options);
    }

    // A refused option is told in the command line's words, and nothing is offered.
    const refusals = [
        {fields: {slow: '500'}, option: '-s500'},
        {fields: {levels: '0'}, option: '-L0'},
        {fields: {clip: '2:00-1:00'}, option: '-c2:00-1:00'},
        {fields: {clip: 'soon'}, option: '-csoon'},
    ];
    for (const refusal of refusals) {
        await setFields({clock: false, slow: '', levels: '', clip: '', ...refusal.fields});
        const message = await page.$eval('#message', (m) => (m.hidden ? '' : m.textContent));
        const words = native(['--json', refusal.option, names[0]]);
        same(message, words.out.trim(), `the refusal of ${refusal.option}`);
        check(await page.$eval('#split', (b) => b.disabled), `the split button with ${refusal.option} refused`);
    }
    await setFields({clock: false, slow: '', levels: '', clip: ''});
    same(await page.$eval('#message', (m) => m.hidden), true, 'the message once the options are taken again');

    same(pageErrors, [], 'errors on the page');
    const outside = asked.filter((url) => !url.startsWith(`${origin}/`) && !url.startsWith(`blob:${origin}/`));
    same(outside, [], 'addresses outside the page\'s origin');
    // The worker's own requests are among those seen: the tool and the zip library.
    check(asked.includes(`${origin}/mapcarve.wasm`) && asked.includes(`${origin}/fflate.js`), 'the worker\'s requests seen');
    check(served.includes('/mapcarve.wasm') && served.includes('/fflate.js'), 'the site served the tool and the zip library');
} finally {
    await browser.close();
    server.close();
    fs.rmSync(inputs, {recursive: true, force: true});
}

// Waits for the worker's next answer after `before` of them (a list, a refusal, a split), and
// for the page to be idle again.
async function answer(before) {
    await page.waitForFunction((earlier) => Number(document.body.dataset.answers ?? 0) > earlier &&
        document.body.dataset.busy === '0', {timeout: 120000}, before);
}

function answers() { return page.evaluate(() => Number(document.body.dataset.answers ?? 0)); }

async function setFields(fields) {
    const before = await answers();
    let changed = false;
    for (const [id, value] of Object.entries(fields)) {
        const now = await page.$eval(`#${id}`, (f) => (f.type === 'checkbox' ? f.checked : f.value));
        if (now === value) continue;
        changed = true;
        if (id === 'clock') {
            await page.click('#clock');
        } else {
            await page.$eval(`#${id}`, (f) => { f.value = ''; });
            await page.focus(`#${id}`);
            if (value === '') await page.$eval(`#${id}`, (f) => f.dispatchEvent(new Event('input', {bubbles: true})));
            else await page.keyboard.type(value);
        }
    }
    if (changed) await answer(before);
}

// Every row of every recording against `mapcarve -l --json` with the same options.
async function checkRows(options) {
    const shown = await page.$$eval('section.recording', (all) => all.map((section) => ({
        name: section.dataset.name,
        rows: [...section.querySelectorAll('tr[data-level]')].map((row) => ({
            level: Number(row.dataset.level),
            file: row.querySelector('td.file').textContent,
            map: row.querySelector('td.map').textContent,
            title: row.querySelector('td.title').textContent,
            seconds: row.querySelector('td.time').dataset.seconds ?? null,
            players: row.querySelector('td.players').textContent,
            bytes: Number(row.querySelector('td.bytes').textContent),
        })),
        problems: section.querySelector('pre.problems').textContent,
        exitCode: Number(section.dataset.exitCode),
    })));
    for (const [i, name] of names.entries()) {
        const {out} = native(['-l', '--json', ...options, name]);
        const list = JSON.parse(out.split('\n').find((line) => line.startsWith('{')));
        const expected = list.levels.map((level) => ({
            level: level.level,
            file: level.file === null ? '-' : path.basename(level.file),
            map: level.map ?? '-',
            title: level.title ?? '-',
            seconds: level.time === null ? null : String(level.time),
            players: level.players.length === 0 ? '-' : level.players.join(', '),
            bytes: level.bytes,
        }));
        const what = `${name} listed with [${options.join(' ')}]`;
        same(shown[i]?.rows, expected, `the rows of ${what}`);
        same(shown[i]?.problems, list.problems.join('\n'), `the problem lines of ${what}`);
        same(shown[i]?.exitCode, list.exit_code, `the exit code of ${what}`);
    }
}

// Every level file the page offers, and the zip's entries, against `mapcarve -p` with the same
// options over all the recordings in one run.
async function checkSplit(options) {
    const before = await answers();
    await page.click('#split');
    await answer(before);
    const what = `the split with [${options.join(' ')}]`;
    same(await page.$eval('#message', (m) => m.textContent), '', `the message after ${what}`);

    const out = fs.mkdtempSync(path.join(os.tmpdir(), 'mapcarve-page-levels-'));
    native(['-p', `-o${out}`, ...options, ...names]);
    const expected = filesBelow(out);
    fs.rmSync(out, {recursive: true, force: true});

    const offered = await page.$$eval('section.recording', async (all) => {
        const text = (bytes) => {
            let binary = '';
            for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
            return btoa(binary);
        };
        const found = [];
        for (const section of all) {
            for (const link of section.querySelectorAll('a.level')) {
                const bytes = new Uint8Array(await (await fetch(link.href)).arrayBuffer());
                found.push({recording: section.dataset.name, path: link.dataset.path, download: link.download, bytes: text(bytes)});
            }
        }
        const zip = document.querySelector('#zip');
        const zipBytes = new Uint8Array(await (await fetch(zip.href)).arrayBuffer());
        return {found, zip: text(zipBytes), zipName: zip.download};
    });
    same(offered.zipName, 'levels.zip', `the zip's name after ${what}`);
    same(offered.found.map((f) => f.path).sort(), [...expected.keys()].sort(), `the level files offered by ${what}`);
    for (const file of offered.found) {
        const bytes = Buffer.from(file.bytes, 'base64');
        check(expected.has(file.path) && bytes.equals(expected.get(file.path)), `${file.path} offered by ${what}: other bytes than the tool's`);
        same(file.download, path.basename(file.path), `the name ${file.path} is offered under`);
    }
    const zipBytes = Buffer.from(offered.zip, 'base64');
    const entries = unzipSync(new Uint8Array(zipBytes));
    same(Object.keys(entries).sort(), [...expected.keys()].sort(), `the zip's entries after ${what}`);
    for (const [name, bytes] of Object.entries(entries))
        check(expected.has(name) && Buffer.from(bytes).equals(expected.get(name)), `${name} in the zip of ${what}: other bytes than the tool's`);
    // An unzip program checks each entry's CRC-32 against the one its central directory holds.
    for (const [name, crc] of centralDirectory(zipBytes))
        check(expected.has(name) && zlib.crc32(expected.get(name)) === crc, `the CRC-32 of ${name} in the zip of ${what}`);
    // Each recording's run ends as the tool's run on it alone ends, and the lines of a run that
    // went wrong stand in its section in the tool's words and order (damaged gzip data as well,
    // which the browser unpacks).
    const runs = await page.$$eval('section.recording', (all) => all.map((section) => ({
        exitCode: Number(section.dataset.exitCode),
        problems: section.querySelector('pre.problems').textContent,
    })));
    for (const [i, name] of names.entries()) {
        const alone = fs.mkdtempSync(path.join(os.tmpdir(), 'mapcarve-page-alone-'));
        const {code, out: lines} = native(['-q', '-p', `-o${alone}`, ...options, name]);
        fs.rmSync(alone, {recursive: true, force: true});
        same(runs[i]?.exitCode, code, `the exit code of ${name} after ${what}`);
        if (code !== 0) check(runs[i]?.problems.includes(lines.trim()), `the lines of ${name} after ${what}: ${runs[i]?.problems}`);
    }
    // Each recording's files stand in its own section.
    for (const file of offered.found) {
        const folder = file.path.split('/')[0];
        const stem = file.recording.replace(/(\.gz)?$/i, '').replace(/\.(dem|dm2)$/i, '');
        check(folder === stem || folder.startsWith(`${stem}_`), `${file.path} offered in the section of ${file.recording}`);
    }
}

// The names and CRC-32s of a zip's central directory, found from its end record.
function centralDirectory(zip) {
    const end = zip.lastIndexOf(Buffer.from([0x50, 0x4b, 0x05, 0x06]));
    const count = zip.readUInt16LE(end + 10);
    let at = zip.readUInt32LE(end + 16);
    const found = [];
    for (let i = 0; i < count; ++i) {
        const nameLength = zip.readUInt16LE(at + 28);
        const rest = nameLength + zip.readUInt16LE(at + 30) + zip.readUInt16LE(at + 32);
        found.push([zip.toString('utf8', at + 46, at + 46 + nameLength), zip.readUInt32LE(at + 16)]);
        at += 46 + rest;
    }
    return found;
}

for (const failure of failures) console.log(`FAILED: ${failure}`);
console.log(`${passed} passed, ${failures.length} failed`);
console.log(`Screenshots in ${shots}: page-empty.png, page-desktop.png, page-phone.png`);
process.exit(failures.length === 0 ? 0 : 1);
