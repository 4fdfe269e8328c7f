// The page's worker: it holds the recordings, runs the tool (compiled to WebAssembly) on them with
// the command line a user would type, and makes the level files and the zip, so that the page
// never waits. The tool reads the recordings where they lie, in the browser's files, and writes
// its level files into a file system in memory; the worker hands them on as Blobs.
//
// Messages from the page: {type: 'add', files}, {type: 'list', options}, {type: 'split', options},
// where options are the command line's own ({clock, slow, levels, clip} as the page's fields hold
// them). Messages to the page: 'ready', 'progress', 'listed', 'refused', 'split', 'error'.
'use strict';

importScripts('fflate.js', 'mapcarve.js');

const recordingsFolder = '/recordings';
const levelsFolder = '/levels';
const gzipMagic = [0x1f, 0x8b];

let tool = null;
let printed = []; // the lines of the run under way, standard output and error alike
const recordings = []; // {name, blob, bytes, problem}, in the order they were added
let progress = null; // {what, done, total, shown}
let queue = Promise.resolve();

// Every message waits for the one before, so that a list never runs beside a split.
self.onmessage = (event) => {
    queue = queue.then(() => handle(event.data)).catch((error) => post({type: 'error', text: describe(error)}));
};

function post(message) { self.postMessage(message); }

function describe(error) {
    // The tool's file system says which call failed by its error number alone.
    if (error !== null && typeof error === 'object' && 'errno' in error) return `file system error ${error.errno} ${error.stack}`;
    if (error instanceof Error) return error.message || String(error);
    return String(error);
}

const loaded = loadMapcarve({
    print: (line) => printed.push(line),
    printErr: (line) => printed.push(line),
}).then((module) => {
    tool = module;
    tool.FS.mkdir(recordingsFolder);
    tool.FS.mkdir(levelsFolder);
    readInPieces(tool.WORKERFS);
    post({type: 'ready'});
});
queue = loaded.catch((error) => post({type: 'error', text: `the tool could not be loaded: ${describe(error)}`}));

// The recordings are read in large pieces: the browser's FileReaderSync costs about as much for a
// small piece as for a large one, and the tool asks for some 64 KiB at a time. The bytes handed
// to the tool are counted for the progress bar, a line at most every 100 ms.
const readAheadBytes = 8 << 20;
function readInPieces(workerfs) {
    const reader = new FileReaderSync();
    workerfs.stream_ops.read = (stream, buffer, offset, length, position) => {
        const node = stream.node;
        if (position >= node.size || length === 0) return 0;
        let piece = node.readAhead;
        const pieceEnd = piece === undefined ? 0 : piece.start + piece.bytes.length;
        if (piece === undefined || position < piece.start || (position + length > pieceEnd && pieceEnd < node.size)) {
            const end = Math.min(node.size, position + Math.max(length, readAheadBytes));
            piece = {start: position, bytes: new Uint8Array(reader.readAsArrayBuffer(node.contents.slice(position, end)))};
            node.readAhead = piece;
        }
        const from = position - piece.start;
        const count = Math.min(length, piece.bytes.length - from);
        buffer.set(piece.bytes.subarray(from, from + count), offset);
        countRead(count);
        return count;
    };
}

function countRead(count) {
    if (progress === null) return;
    progress.done += count;
    const now = performance.now();
    if (now - progress.shown > 100) {
        progress.shown = now;
        post({type: 'progress', what: progress.what, done: progress.done, total: progress.total});
    }
}

async function handle(message) {
    if (message.type === 'add') return add(message.files, message.options);
    if (message.type === 'list') return listAll(message.options);
    if (message.type === 'split') return splitAll(message.options);
    throw new Error(`The worker was asked for ${message.type}, which it does not know.`);
}

// A recording in gzip data (told by its first bytes, whatever its name) is unpacked by the
// browser first; the tool then reads its bytes as they are.
async function unpacked(file) {
    const head = new Uint8Array(await file.slice(0, 2).arrayBuffer());
    if (head.length < 2 || head[0] !== gzipMagic[0] || head[1] !== gzipMagic[1]) return {blob: file, problem: null};
    const pieces = [];
    const reader = file.stream().pipeThrough(new DecompressionStream('gzip')).getReader();
    try {
        for (;;) {
            const {done, value} = await reader.read();
            if (done) break;
            pieces.push(value);
        }
    } catch {
        // The browser reads one gzip member and stops at anything after it: members joined one
        // behind the other, which gunzip and the tool read on as one stream, or damage.
        return unpackedMemberByMember(file);
    }
    return {blob: new Blob(pieces), problem: null};
}

// Gzip data unpacked by fflate, member after member. What could be unpacked of damaged data is
// kept, as the tool keeps it, and a line in the tool's words says where the damage begins.
async function unpackedMemberByMember(file) {
    const pieces = [];
    let bytes = 0;
    const gunzip = new fflate.Gunzip((piece) => {
        pieces.push(piece.slice());
        bytes += piece.length;
    });
    const reader = file.stream().getReader();
    try {
        for (;;) {
            const {done, value} = await reader.read();
            gunzip.push(done ? new Uint8Array(0) : value, done);
            if (done) break;
        }
    } catch (error) {
        // fflate's "unexpected EOF" is the data that ends before its member's trailer.
        const text = /unexpected EOF/i.test(describe(error)) ? 'unexpected end of file' : describe(error);
        const problem = `Damaged compressed data at offset ${bytes}: ${text}; the recording ends there.`;
        return {blob: new Blob(pieces), problem};
    }
    return {blob: new Blob(pieces), problem: null};
}

async function add(files, options) {
    progress = null;
    for (const [index, file] of [...files].entries()) {
        post({type: 'progress', what: `Opening ${file.name}`, done: index, total: files.length});
        const {blob, problem} = await unpacked(file);
        const recording = {name: file.name, blob, bytes: blob.size, problem};
        // A recording given again under the same name takes the place of the earlier one.
        const earlier = recordings.findIndex((r) => r.name === file.name);
        if (earlier >= 0) recordings[earlier] = recording;
        else recordings.push(recording);
    }
    return listAll(options);
}

// The command line's options, as a user types them; an empty field gives none.
function optionArguments(options) {
    const args = [];
    if (options.clock) args.push('-t');
    const slow = String(options.slow ?? '').trim();
    if (slow !== '') args.push(`-s${slow}`);
    const levels = String(options.levels ?? '').trim();
    if (levels !== '') args.push(`-L${levels}`);
    const clip = String(options.clip ?? '').trim();
    if (clip !== '') args.push(`-c${clip}`);
    return args;
}

// Runs the tool as `mapcarve args...` in the recordings' folder; its exit code and lines.
function run(args) {
    const argv = ['mapcarve', ...args];
    const pointers = argv.map((text) => {
        const size = tool.lengthBytesUTF8(text) + 1;
        const at = tool._malloc(size);
        tool.stringToUTF8(text, at, size);
        return at;
    });
    const array = tool._malloc(4 * pointers.length);
    pointers.forEach((at, i) => { tool.HEAPU32[(array >> 2) + i] = at; });
    printed = [];
    let code;
    try {
        code = tool._runCommandLine(argv.length, array);
    } finally {
        pointers.forEach((at) => tool._free(at));
        tool._free(array);
    }
    return {code, lines: printed};
}

// The recordings as files of the tool's file system, read where they lie.
function mountRecordings() {
    const FS = tool.FS;
    FS.chdir('/');
    if (FS.lookupPath(recordingsFolder, {follow_mount: false}).node.mounted) FS.unmount(recordingsFolder);
    FS.mount(tool.WORKERFS, {blobs: recordings.map((r) => ({name: r.name, data: r.blob}))}, recordingsFolder);
    FS.chdir(recordingsFolder);
}

// A file name as an argument after "--": "-" alone would be standard input.
function asArgument(name) { return name === '-' ? './-' : name; }

function removeTree(path) {
    const FS = tool.FS;
    for (const entry of FS.readdir(path)) {
        if (entry === '.' || entry === '..') continue;
        const inner = `${path}/${entry}`;
        if (FS.isDir(FS.stat(inner).mode)) {
            removeTree(inner);
            FS.rmdir(inner);
        } else {
            FS.unlink(inner);
        }
    }
}

function startProgress(what) {
    const total = recordings.reduce((sum, r) => sum + r.bytes, 0);
    progress = {what, done: 0, total, shown: 0};
    post({type: 'progress', what, done: 0, total});
}

// The list of every recording, one run of `mapcarve --json -p` each: the JSON object the command
// line prints, with the page's own line about damaged gzip data among its problems. With the
// options refused, the run prints the command line's words and no object: those are the message.
async function listAll(options) {
    const started = performance.now();
    const args = optionArguments(options);
    const common = ['--json', '-p', `-o${levelsFolder}`, ...args, '--'];
    if (recordings.length === 0) {
        // The options alone, given an empty input, so that a refused one is told at once.
        const {lines} = run([...common, '/dev/null']);
        const refusal = refusalOf(lines);
        if (refusal !== null) post({type: 'refused', text: refusal});
        else post({type: 'listed', recordings: [], seconds: 0});
        return;
    }
    mountRecordings();
    removeTree(levelsFolder);
    startProgress('Listing');
    const listed = [];
    for (const recording of recordings) {
        const {code, lines} = run([...common, asArgument(recording.name)]);
        const refusal = refusalOf(lines);
        if (refusal !== null) {
            progress = null;
            post({type: 'refused', text: refusal});
            return;
        }
        const list = lines.map(parsedLine).find((value) => value !== null);
        if (recording.problem !== null) list.problems.unshift(recording.problem);
        listed.push({name: recording.name, exitCode: code, list, otherLines: lines.filter((l) => parsedLine(l) === null)});
    }
    progress = null;
    post({type: 'listed', recordings: listed, seconds: (performance.now() - started) / 1000});
}

function parsedLine(line) {
    if (!line.startsWith('{')) return null;
    try {
        const value = JSON.parse(line);
        return value !== null && typeof value === 'object' && 'levels' in value ? value : null;
    } catch {
        return null;
    }
}

// Lines without a JSON object are the command line's refusal of an option.
function refusalOf(lines) {
    if (lines.some((line) => parsedLine(line) !== null)) return null;
    const text = lines.join('\n').trim();
    return text === '' ? 'The options were not taken, and the tool said nothing.' : text;
}

// A level file goes into the zip as it is (stored: demos are read once and kept, not sent). Its
// CRC-32 is counted eight bytes at a time, several times faster than byte by byte, since the
// zip of a large split counts some hundreds of megabytes.
const crcTable = (() => {
    const table = new Int32Array(8 * 256);
    for (let n = 0; n < 256; ++n) {
        let c = n;
        for (let k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
        table[n] = c;
    }
    for (let n = 0; n < 256; ++n)
        for (let k = 1; k < 8; ++k) table[k * 256 + n] = (table[(k - 1) * 256 + n] >>> 8) ^ table[table[(k - 1) * 256 + n] & 255];
    return table;
})();

function crc32(bytes) {
    const t = crcTable;
    let crc = -1;
    let i = 0;
    for (const last = bytes.length - 8; i <= last; i += 8) {
        const word = (bytes[i] | (bytes[i + 1] << 8) | (bytes[i + 2] << 16) | (bytes[i + 3] << 24)) ^ crc;
        crc = t[1792 + (word & 255)] ^ t[1536 + ((word >>> 8) & 255)] ^ t[1280 + ((word >>> 16) & 255)] ^
            t[1024 + (word >>> 24)] ^ t[768 + bytes[i + 4]] ^ t[512 + bytes[i + 5]] ^ t[256 + bytes[i + 6]] ^ t[bytes[i + 7]];
    }
    for (; i < bytes.length; ++i) crc = t[(crc ^ bytes[i]) & 255] ^ (crc >>> 8);
    return ~crc >>> 0;
}

// The files under a folder of the tool's file system, with their paths below it.
function filesUnder(path, below = '') {
    const FS = tool.FS;
    const found = [];
    for (const entry of FS.readdir(path).sort()) {
        if (entry === '.' || entry === '..') continue;
        const inner = `${path}/${entry}`;
        const relative = below === '' ? entry : `${below}/${entry}`;
        if (FS.isDir(FS.stat(inner).mode)) found.push(...filesUnder(inner, relative));
        else found.push({path: inner, relative});
    }
    return found;
}

// Every recording split with `mapcarve -p`, one run each, into the same folder, so that each
// recording's levels go into a folder named after it, as one run of all of them names them;
// then every level file in a zip, under those folders.
async function splitAll(options) {
    const started = performance.now();
    const args = optionArguments(options);
    mountRecordings();
    removeTree(levelsFolder);
    startProgress('Splitting');
    const zipPieces = [];
    let zipFailure = null;
    const zip = new fflate.Zip((error, piece) => {
        if (error) zipFailure = error;
        else zipPieces.push(piece);
    });
    for (const recording of recordings) {
        const {code, lines} = run(['-q', '-p', `-o${levelsFolder}`, ...args, '--', asArgument(recording.name)]);
        const files = [];
        // What the run wrote: the files of the runs before are gone from the folder.
        for (const {path, relative} of filesUnder(levelsFolder)) {
            const node = tool.FS.lookupPath(path).node;
            // The file system keeps a file's bytes as the signed bytes of the tool's memory.
            const bytes = new Uint8Array(node.contents.buffer, node.contents.byteOffset, node.usedBytes);
            const entry = {filename: relative, size: bytes.length, crc: crc32(bytes), compression: 0};
            zip.add(entry);
            entry.ondata(null, bytes, true);
            files.push({path: relative, name: relative.slice(relative.lastIndexOf('/') + 1), blob: new Blob([bytes])});
            // The bytes live on in the Blob and the zip; the folder stays, so that a later
            // recording of the same name is given the next one.
            tool.FS.unlink(path);
        }
        post({type: 'split', name: recording.name, exitCode: code, lines, files});
    }
    zip.end();
    progress = null;
    if (zipFailure !== null) throw zipFailure;
    post({
        type: 'zipped',
        zip: new Blob(zipPieces, {type: 'application/zip'}),
        seconds: (performance.now() - started) / 1000,
    });
}
