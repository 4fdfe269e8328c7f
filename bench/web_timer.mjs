// Times the page in headless Chromium, as the page itself tells it (from its asking the worker to
// the answer shown): one recording given through the file input and listed, then split, RUNS
// times after one warm-up round. Prints "list SECONDS" and "split SECONDS FILES" lines, one per
// timed run.
//   node bench/web_timer.mjs SITE RECORDING RUNS
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import {createRequire} from 'node:module';
import {fileURLToPath} from 'node:url';

const web = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../web');
const puppeteer = createRequire(path.join(web, 'package.json'))('puppeteer-core');
const [site, recording, runsText] = process.argv.slice(2);
const runs = Number(runsText);

const types = {'.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.wasm': 'application/wasm',
    '.svg': 'image/svg+xml'};
const server = http.createServer((request, response) => {
    const wanted = new URL(request.url, 'http://127.0.0.1').pathname;
    const file = path.join(site, wanted === '/' ? 'index.html' : wanted);
    if (!file.startsWith(site) || !fs.existsSync(file)) {
        response.writeHead(404);
        response.end();
        return;
    }
    response.writeHead(200, {'content-type': types[path.extname(file)] ?? 'application/octet-stream'});
    fs.createReadStream(file).pipe(response);
});
await new Promise((listening) => server.listen(0, '127.0.0.1', listening));
const args = process.getuid?.() === 0 ? ['--no-sandbox'] : [];
const browser = await puppeteer.launch({executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium', headless: true, args});
try {
    const page = await browser.newPage();
    await page.goto(`http://127.0.0.1:${server.address().port}/`);
    await page.waitForFunction(() => document.body.dataset.busy === '0');
    const answered = async (before) => {
        await page.waitForFunction((earlier) => Number(document.body.dataset.answers ?? 0) > earlier &&
            document.body.dataset.busy === '0', {timeout: 600000}, before);
        const message = await page.$eval('#message', (m) => (m.hidden ? '' : m.textContent));
        if (message !== '') throw new Error(message);
        return page.evaluate(() => document.body.dataset.seconds);
    };
    const answers = () => page.evaluate(() => Number(document.body.dataset.answers ?? 0));
    const input = await page.$('#recordings');
    for (let run = 0; run <= runs; ++run) {
        let before = await answers();
        await input.uploadFile(recording);
        const list = await answered(before);
        before = await answers();
        await page.click('#split');
        const split = await answered(before);
        const files = await page.$$eval('a.level', (links) => links.length);
        if (run > 0) console.log(`list ${list}\nsplit ${split} ${files}`);
    }
} finally {
    await browser.close();
    server.close();
}
