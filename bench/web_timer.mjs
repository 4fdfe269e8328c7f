// Times the page in headless Chromium, as the page itself tells it, one round for each line read
// from standard input: the recording given through the file input and listed, then split. Each
// site folder given (the page as built, and another build of it to compare with, if given) is
// served on 127.0.0.1 and opened in a tab of its own; a round goes through them in turn. Prints
// "ready" once every page is loaded, then for each round one line per site:
//   SITE LIST SPLIT ZIP FILES
// with the seconds from the page's asking to the list's rows shown, to the level files offered and
// to the zip offered too (the split's own seconds again from a page that tells no zip time of its
// own), and the number of level files offered.
//   node bench/web_timer.mjs RECORDING SITE [SITE...]
import path from 'node:path';
import readline from 'node:readline';
import {createRequire} from 'node:module';
import {fileURLToPath} from 'node:url';

const web = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../web');
const puppeteer = createRequire(path.join(web, 'package.json'))('puppeteer-core');
const [recording, ...sites] = process.argv.slice(2);

const {serveSite} = await import(path.join(web, 'test', 'site_server.mjs'));
const serve = (site) => serveSite(site);

// One round on a page: its seconds and level files as the page tells them.
async function round(page) {
    const answers = () => page.evaluate(() => Number(document.body.dataset.answers ?? 0));
    const answered = async (before) => {
        await page.waitForFunction((earlier) => Number(document.body.dataset.answers ?? 0) > earlier &&
            document.body.dataset.busy === '0', {timeout: 600000, polling: 10}, before);
        const message = await page.$eval('#message', (m) => (m.hidden ? '' : m.textContent));
        if (message !== '') throw new Error(message);
        return page.evaluate(() => ({seconds: document.body.dataset.seconds, zip: document.body.dataset.zipSeconds}));
    };
    let before = await answers();
    await (await page.$('#recordings')).uploadFile(recording);
    const list = await answered(before);
    before = await answers();
    await page.click('#split');
    const split = await answered(before);
    const files = await page.$$eval('a.level', (links) => links.length);
    return `${list.seconds} ${split.seconds} ${split.zip ?? split.seconds} ${files}`;
}

const servers = await Promise.all(sites.map(serve));
const args = process.getuid?.() === 0 ? ['--no-sandbox'] : [];
const browser = await puppeteer.launch({executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium', headless: true, args});
try {
    const pages = [];
    for (const server of servers) {
        const page = await browser.newPage();
        await page.goto(`http://127.0.0.1:${server.address().port}/`);
        await page.waitForFunction(() => document.body.dataset.busy === '0');
        pages.push(page);
    }
    console.log('ready');
    for await (const line of readline.createInterface({input: process.stdin})) {
        if (line.trim() === '') continue;
        for (const [i, page] of pages.entries()) {
            await page.bringToFront();
            console.log(`${i} ${await round(page)}`);
        }
    }
} finally {
    await browser.close();
    for (const server of servers) server.close();
}
