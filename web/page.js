// The page: the recordings chosen or dropped go to the worker, which lists them with the
// options; the list's rows, the level files and the zip it sends back are shown here.
'use strict';

const $ = (id) => document.getElementById(id);
const fields = ['clock', 'slow', 'levels', 'clip'];

let ready = false;
let refused = false;
let busy = 0;
let answers = 0; // the worker's answers so far, on the page for a script that drives it
let askedAt = 0; // when the work answered last was asked for
let urls = []; // the object URLs of the files offered now
let worker = null;

function options() {
    return {clock: $('clock').checked, slow: $('slow').value, levels: $('levels').value, clip: $('clip').value};
}

function send(message) {
    askedAt = performance.now();
    busy += 1;
    updateButton();
    worker.postMessage(message);
}

function updateButton() {
    $('split').disabled = !ready || refused || busy > 0 || $('list').children.length === 0;
    document.body.dataset.busy = busy;
}

// The answers and the seconds the last one took, from the page's asking to its answer shown,
// stand on the page for a script that drives it (the test, the benchmark).
function answered() {
    busy -= 1;
    answers += 1;
    document.body.dataset.answers = answers;
    document.body.dataset.seconds = ((performance.now() - askedAt) / 1000).toFixed(3);
}

function showMessage(text, kind) {
    const message = $('message');
    message.textContent = text;
    message.className = kind;
    message.hidden = text === '';
}

function showWork(text, done, total) {
    $('work').hidden = false;
    $('status').textContent = text;
    const bar = $('progress');
    if (total > 0) {
        bar.max = total;
        bar.value = Math.min(done, total);
    } else {
        bar.removeAttribute('value');
    }
}

function endWork(text) {
    $('progress').max = 1;
    $('progress').value = 1;
    $('status').textContent = text;
}

// What was offered before was made with other recordings or options.
function withdrawFiles() {
    for (const url of urls) URL.revokeObjectURL(url);
    urls = [];
    const zip = $('zip');
    zip.hidden = true;
    zip.removeAttribute('href');
    for (const cell of document.querySelectorAll('td.file')) cell.textContent = cell.dataset.file;
    for (const extra of document.querySelectorAll('.extra-files')) extra.remove();
}

function addFiles(files) {
    if (files.length === 0) return;
    withdrawFiles();
    showWork(`Opening ${files.length === 1 ? files[0].name : `${files.length} recordings`}`, 0, 0);
    send({type: 'add', files: [...files], options: options()});
}

// A time in seconds as h:mm:ss, whole seconds, as the list's rows show it.
function clockText(seconds) {
    const whole = Math.floor(seconds);
    const two = (n) => String(n).padStart(2, '0');
    return `${Math.floor(whole / 3600)}:${two(Math.floor(whole / 60) % 60)}:${two(whole % 60)}`;
}

function baseName(path) { return path.slice(path.lastIndexOf('/') + 1); }

function cell(row, className, text) {
    const td = document.createElement('td');
    td.className = className;
    td.textContent = text;
    row.append(td);
    return td;
}

function levelRow(level) {
    const row = document.createElement('tr');
    row.dataset.level = level.level;
    cell(row, 'number', level.level);
    const file = cell(row, 'file', level.file === null ? '-' : baseName(level.file));
    file.dataset.file = file.textContent;
    cell(row, 'map', level.map ?? '-');
    cell(row, 'title', level.title ?? '-');
    const time = cell(row, 'time', level.time === null ? '-' : clockText(level.time));
    if (level.time !== null) time.dataset.seconds = level.time;
    cell(row, 'players', level.players.length === 0 ? '-' : level.players.join(', '));
    cell(row, 'bytes', level.bytes);
    return row;
}

function recordingSection(recording) {
    const section = document.createElement('section');
    section.className = 'recording';
    section.dataset.name = recording.name;
    const list = recording.list;
    const heading = document.createElement('h2');
    heading.textContent = recording.name;
    const about = document.createElement('span');
    about.className = 'about';
    const game = list.game === 'quake2' ? 'Quake II' : list.game === 'quake' ? 'Quake' : 'neither game';
    const count = list.levels.length;
    about.textContent = `${game} · ${count} ${count === 1 ? 'level' : 'levels'} · ${list.bytes} bytes`;
    heading.append(' ', about);
    section.append(heading);

    if (list.levels.length > 0) {
        const scroller = document.createElement('div');
        scroller.className = 'scroller';
        const table = document.createElement('table');
        const head = table.createTHead().insertRow();
        for (const [name, className] of [['#', 'number'], ['File', 'file'], ['Map', 'map'], ['Title', 'title'],
            ['Time', 'time'], ['Players', 'players'], ['Bytes', 'bytes']]) {
            const th = document.createElement('th');
            th.scope = 'col';
            th.className = className;
            th.textContent = name;
            head.append(th);
        }
        const body = table.createTBody();
        for (const level of list.levels) body.append(levelRow(level));
        scroller.append(table);
        section.append(scroller);
    }
    const problems = document.createElement('pre');
    problems.className = 'problems';
    problems.textContent = list.problems.join('\n');
    problems.hidden = list.problems.length === 0;
    section.append(problems);
    return section;
}

function showList(recordings, seconds) {
    withdrawFiles();
    const list = $('list');
    list.replaceChildren(...recordings.map(recordingSection));
    const levels = recordings.reduce((sum, r) => sum + r.list.levels.length, 0);
    const count = recordings.length;
    endWork(count === 0 ? '' : `${count} ${count === 1 ? 'recording' : 'recordings'}, ${levels} ${levels === 1 ? 'level' : 'levels'}: listed in ${seconds.toFixed(2)} s`);
    $('work').dataset.listSeconds = seconds;
    if (count === 0) $('work').hidden = true;
}

function offer(blob, name) {
    const link = document.createElement('a');
    link.className = 'level';
    link.download = name;
    link.textContent = name;
    link.href = URL.createObjectURL(blob);
    urls.push(link.href);
    return link;
}

// A recording's level files, each in its row where the list named it, the others below.
function showSplit(message) {
    const section = [...document.querySelectorAll('section.recording')].find((s) => s.dataset.name === message.name);
    if (section === undefined) return;
    const cells = [...section.querySelectorAll('td.file')];
    const extra = [];
    for (const file of message.files) {
        const link = offer(file.blob, file.name);
        link.dataset.path = file.path;
        const place = cells.find((c) => c.dataset.file === file.name && c.querySelector('a') === null);
        if (place !== undefined) place.replaceChildren(link);
        else extra.push(link);
    }
    if (extra.length > 0) {
        const more = document.createElement('p');
        more.className = 'extra-files';
        more.append('Also written: ');
        extra.forEach((link, i) => more.append(...(i === 0 ? [link] : [' ', link])));
        section.querySelector('.problems').before(more);
    }
    const lines = message.lines.join('\n').trim();
    if (message.exitCode !== 0 && lines !== '') {
        const problems = section.querySelector('.problems');
        if (!problems.textContent.includes(lines)) {
            problems.textContent = lines;
            problems.hidden = false;
        }
    }
}

function showZip(message) {
    const zip = $('zip');
    zip.href = URL.createObjectURL(message.zip);
    urls.push(zip.href);
    zip.hidden = false;
    const files = urls.length - 1;
    endWork(`${files} level ${files === 1 ? 'file' : 'files'}: split in ${message.seconds.toFixed(2)} s`);
    $('work').dataset.splitSeconds = message.seconds;
}

function answer(event) {
    const message = event.data;
    switch (message.type) {
    case 'ready':
        ready = true;
        busy -= 1;
        break;
    case 'progress':
        showWork(message.what, message.done, message.total);
        return;
    case 'listed':
        refused = false;
        showMessage('', '');
        showList(message.recordings, message.seconds);
        answered();
        break;
    case 'refused':
        refused = true;
        withdrawFiles();
        showMessage(message.text, 'refused');
        endWork('');
        answered();
        break;
    case 'split':
        showSplit(message);
        return;
    case 'zipped':
        showZip(message);
        answered();
        break;
    case 'error':
        showMessage(`Something went wrong: ${message.text}`, 'error');
        endWork('');
        answered();
        break;
    }
    updateButton();
}

// The worker, which holds the tool; until it is ready, nothing is sent.
function startWorker() {
    const cannot = 'This page does its work in a Web Worker, which the browser starts only for a page that is ' +
        'served: serve its folder with any static server (python3 -m http.server -d build/web/site) and open it there.';
    try {
        worker = new Worker('worker.js');
    } catch (error) {
        showMessage(location.protocol === 'file:' ? cannot : `The page's worker could not be started: ${error.message}`,
            'error');
        return;
    }
    busy = 1;
    worker.onmessage = answer;
    worker.onerror = (event) => {
        event.preventDefault();
        const why = event.message || (location.protocol === 'file:' ? cannot : 'it could not be started');
        showMessage(`The page's worker failed: ${why}`, 'error');
        busy = 0;
        ready = false;
        updateButton();
    };
}

document.addEventListener('DOMContentLoaded', () => {
    startWorker();
    const input = $('recordings');
    input.addEventListener('change', () => {
        addFiles(input.files);
        input.value = '';
    });
    const drop = $('drop');
    for (const name of ['dragenter', 'dragover']) {
        drop.addEventListener(name, (event) => {
            event.preventDefault();
            drop.classList.add('over');
        });
    }
    for (const name of ['dragleave', 'drop']) drop.addEventListener(name, () => drop.classList.remove('over'));
    drop.addEventListener('drop', (event) => {
        event.preventDefault();
        addFiles(event.dataTransfer.files);
    });
    // A file dropped beside the zone opens no page of its own.
    window.addEventListener('dragover', (event) => event.preventDefault());
    window.addEventListener('drop', (event) => event.preventDefault());

    // The list follows the options, a moment after the last keystroke.
    let pause = 0;
    for (const id of fields) {
        $(id).addEventListener(id === 'clock' ? 'change' : 'input', () => {
            clearTimeout(pause);
            withdrawFiles();
            pause = setTimeout(() => send({type: 'list', options: options()}), 300);
        });
    }
    $('options').addEventListener('submit', (event) => {
        event.preventDefault();
        if ($('split').disabled) return;
        withdrawFiles();
        showWork('Splitting', 0, 0);
        send({type: 'split', options: options()});
    });
});
