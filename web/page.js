// The page: the recordings chosen or dropped go to the worker, which lists them with the
// options; the list's rows are shown here, and the level files of a split as the file makers
// (file_maker.js) make them, then levels.zip, made of the same Blobs.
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
let splits = 0; // the splits asked for so far; each one's number tells its level files apart
// The split under way: {id, waiting (its recordings' runs whose files are not all made yet), made
// (key -> what a file maker made), crcs (key -> CRC-32), offered (the files shown), done (the end
// of the tool's work), seconds (until the files were offered), withdrawn}.
let splitting = null;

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

function secondsSinceAsked() { return (performance.now() - askedAt) / 1000; }

// The answers and the seconds the last one took stand on the page for a script that drives it
// (the test, the benchmark): from the page's asking to the list's rows shown, or to a split's
// level files offered (its zip follows; the answer counts once the zip is there too).
function answered(seconds = secondsSinceAsked()) {
    busy -= 1;
    answers += 1;
    document.body.dataset.answers = answers;
    document.body.dataset.seconds = seconds.toFixed(3);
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

// What was offered before was made with other recordings or options; a split under way offers
// nothing more. The rows go back to the names the list gives, unless new rows take their place.
function withdrawFiles(rowsStay = true) {
    for (const url of urls) URL.revokeObjectURL(url);
    urls = [];
    if (splitting !== null) withdrawSplit(splitting);
    const zip = $('zip');
    zip.hidden = true;
    zip.removeAttribute('href');
    if (!rowsStay) return;
    for (const link of document.querySelectorAll('td.file a')) link.parentElement.textContent = link.parentElement.dataset.file;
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

// A level file's name as the list gives it, escaped (\xE9, \n, \t, \\ for a backslash), as the
// bytes the tool names the file with, each byte one character, as the worker gives a level file's
// path. The list escapes every byte that is not ASCII.
function nameBytes(escaped) {
    const named = {n: '\n', t: '\t', '\\': '\\'};
    let bytes = '';
    for (let i = 0; i < escaped.length; ++i) {
        const escape = escaped[i] === '\\' ? escaped.slice(i + 1, i + 4) : '';
        if (/^x[0-9A-F]{2}$/.test(escape)) {
            bytes += String.fromCharCode(parseInt(escape.slice(1), 16));
            i += 3;
        } else if (escape !== '' && escape[0] in named) {
            bytes += named[escape[0]];
            i += 1;
        } else {
            bytes += escaped[i];
        }
    }
    return bytes;
}

// A browser names a file it saves with text, not bytes. A level file is offered under its name's
// bytes read as UTF-8, as a system that names files in UTF-8 shows the tool's file; bytes that are
// no UTF-8 (a map name in an old code page) are read as Windows' Western code page reads them, as
// Windows names the tool's file.
const strictUtf8 = new TextDecoder('utf-8', {fatal: true});
const westernWindows = new TextDecoder('windows-1252');

function offeredName(bytes) {
    const array = Uint8Array.from(bytes, (byte) => byte.charCodeAt(0));
    try {
        return strictUtf8.decode(array);
    } catch {
        return westernWindows.decode(array);
    }
}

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
    // The name's bytes, by which a level file written is told to be the row's; a name without
    // escapes is its bytes.
    if (level.file !== null)
        file.dataset.written = file.textContent.includes('\\') ? nameBytes(file.textContent) : file.textContent;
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
    section.dataset.exitCode = recording.exitCode;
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
    withdrawFiles(false);
    const list = $('list');
    list.replaceChildren(...recordings.map(recordingSection));
    const levels = recordings.reduce((sum, r) => sum + r.list.levels.length, 0);
    const count = recordings.length;
    endWork(count === 0 ? '' : `${count} ${count === 1 ? 'recording' : 'recordings'}, ${levels} ${levels === 1 ? 'level' : 'levels'}: listed in ${seconds.toFixed(2)} s`);
    $('work').dataset.listSeconds = seconds;
    if (count === 0) $('work').hidden = true;
}

function offer(url, name) {
    const link = document.createElement('a');
    link.className = 'level';
    link.download = name;
    link.textContent = name;
    link.href = url;
    urls.push(url);
    return link;
}

// A recording's level files, each in its row where the list named it (in the order of the rows,
// as the run writes them), the others below.
function showSplit(message, made) {
    const section = [...document.querySelectorAll('section.recording')].find((s) => s.dataset.name === message.name);
    if (section === undefined) {
        for (const file of made) URL.revokeObjectURL(file.url);
        return [];
    }
    const rows = new Map();
    for (const place of section.querySelectorAll('td.file[data-written]')) {
        if (!rows.has(place.dataset.written)) rows.set(place.dataset.written, []);
        rows.get(place.dataset.written).push(place);
    }
    const extra = [];
    const offered = [];
    message.files.forEach((file, i) => {
        const place = rows.get(baseName(file.path))?.shift();
        const name = offeredName(baseName(file.path));
        const link = offer(made[i].url, name);
        link.dataset.path = `${offeredName(file.path.slice(0, file.path.lastIndexOf('/')))}/${name}`;
        offered.push({path: link.dataset.path, ...made[i]});
        if (place !== undefined) place.replaceChildren(link);
        else extra.push(link);
    });
    if (extra.length > 0) {
        const more = document.createElement('p');
        more.className = 'extra-files';
        more.append('Also written: ');
        extra.forEach((link, i) => more.append(...(i === 0 ? [link] : [' ', link])));
        section.querySelector('.problems').before(more);
    }
    section.dataset.exitCode = message.exitCode;
    const lines = message.lines.join('\n').trim();
    if (message.exitCode !== 0 && lines !== '') {
        const problems = section.querySelector('.problems');
        if (!problems.textContent.includes(lines)) {
            problems.textContent = lines;
            problems.hidden = false;
        }
    }
    return offered;
}

// A split's answers come from the tool's worker (each recording's run, then the end) and from the
// file makers (each level file made, then its CRC-32 counted): a recording is shown once every
// file of its run is made, the split's level files are offered once every recording is shown,
// and the split is answered once the zip, which needs every CRC-32, is offered too.
function splitAnswered(message) {
    if (splitting === null || message.id !== splitting.id) return;
    if (message.type === 'split') splitting.waiting.push(message);
    else splitting.done = message;
    goOn(splitting);
}

function fileMade(message) {
    if (splitting === null || message.id !== splitting.id || splitting.withdrawn) {
        URL.revokeObjectURL(message.url);
        return;
    }
    splitting.made.set(message.key, message);
    goOn(splitting);
}

function fileCounted(message) {
    if (splitting === null || message.id !== splitting.id) return;
    splitting.crcs.set(message.key, message.crc);
    goOn(splitting);
}

function goOn(split) {
    if (split.withdrawn) split.waiting = [];
    while (split.waiting.length > 0 && split.waiting[0].files.every((file) => split.made.has(file.key))) {
        const message = split.waiting.shift();
        const made = message.files.map((file) => split.made.get(file.key));
        for (const file of message.files) split.made.delete(file.key);
        split.offered.push(...showSplit(message, made));
    }
    if (split.done === null || split.waiting.length > 0) return;
    if (split.withdrawn) {
        splitting = null;
        endWork('');
        answered();
        updateButton();
        return;
    }
    if (split.seconds === null) {
        split.seconds = secondsSinceAsked();
        const count = split.offered.length;
        endWork(`${count} level ${count === 1 ? 'file' : 'files'}: split in ${split.seconds.toFixed(2)} s`);
        $('work').dataset.splitSeconds = split.seconds;
    }
    if (!split.offered.every((file) => split.crcs.has(file.key))) return;
    splitting = null;
    try {
        showZip(split.offered.map((file) => ({...file, crc: split.crcs.get(file.key)})));
        document.body.dataset.zipSeconds = secondsSinceAsked().toFixed(3);
    } catch (error) {
        showMessage(`Something went wrong: the zip could not be made: ${error.message || error}`, 'error');
    }
    answered(split.seconds);
    updateButton();
}

function withdrawSplit(split) {
    split.withdrawn = true;
    for (const file of split.made.values()) URL.revokeObjectURL(file.url);
    split.made.clear();
}

// levels.zip: every level file as it is (stored: demos are read once and kept, not sent), under
// its recording's folder. fflate writes the entries' headers and the central directory from
// each file's name, size and CRC-32, and hands each piece of an entry's data on as it was given,
// counting only its length: the data pieces given are the level files' own Blobs, so that the zip
// is made of them and their bytes are not copied again.
function showZip(files) {
    const parts = [];
    let failure = null;
    const zip = new fflate.Zip((error, piece) => {
        if (error) failure = error;
        else parts.push(piece instanceof Uint8Array ? piece : piece.blob);
    });
    for (const file of files) {
        const entry = {filename: file.path, size: file.size, crc: file.crc, compression: 0};
        zip.add(entry);
        entry.ondata(null, {length: file.size, blob: file.blob}, true);
    }
    zip.end();
    if (failure !== null) throw failure;
    const link = $('zip');
    link.href = URL.createObjectURL(new Blob(parts, {type: 'application/zip'}));
    urls.push(link.href);
    link.hidden = false;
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
    case 'splitDone':
        splitAnswered(message);
        return;
    case 'error':
        showMessage(`Something went wrong: ${message.text}`, 'error');
        endWork('');
        if (splitting !== null) withdrawSplit(splitting);
        splitting = null;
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
    startFileMakers();
    worker.onerror = (event) => {
        event.preventDefault();
        const why = event.message || (location.protocol === 'file:' ? cannot : 'it could not be started');
        showMessage(`The page's worker failed: ${why}`, 'error');
        busy = 0;
        ready = false;
        updateButton();
    };
}

// The file makers, as many as the processors the tool's worker and the page leave (at least one,
// at most eight: a level file's Blob costs its maker a copy of its bytes into memory the browser
// has yet to give it, which makers do side by side), each with a port from the tool's worker.
function startFileMakers() {
    const count = Math.max(1, Math.min(8, (navigator.hardwareConcurrency || 3) - 2));
    const ports = [];
    for (let i = 0; i < count; ++i) {
        const maker = new Worker('file_maker.js');
        const channel = new MessageChannel();
        maker.postMessage({port: channel.port2}, [channel.port2]);
        maker.onmessage = (event) => {
            if (event.data.type === 'made') {
                fileMade(event.data);
                return;
            }
            if (event.data.type === 'counted') {
                fileCounted(event.data);
                return;
            }
            showMessage(`Something went wrong: ${event.data.text}`, 'error');
            if (splitting !== null) withdrawSplit(splitting);
        };
        maker.onerror = (event) => {
            event.preventDefault();
            showMessage(`A file maker of the page failed: ${event.message || 'it could not be started'}`, 'error');
            if (splitting !== null) withdrawSplit(splitting);
        };
        ports.push(channel.port1);
    }
    worker.postMessage({type: 'makers', ports}, ports);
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
        splits += 1;
        splitting = {id: splits, waiting: [], made: new Map(), crcs: new Map(), offered: [], done: null, seconds: null,
            withdrawn: false};
        send({type: 'split', id: splits, options: options()});
    });
});
