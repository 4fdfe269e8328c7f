// The page's worker: it holds the recordings, runs the tool (compiled to WebAssembly) on them with
// the command line a user would type, and hands the level files it writes to the page's file
// makers (file_maker.js), so that the page never waits. A recording's bytes are read once, when it
// is given, by the file makers in parts side by side, and kept in memory for every list and split
// after (up to keptBytesMost in all; the others are read again from the browser's file each time). The tool writes its level files into
// a file system in memory that keeps each file as the pieces written; once a level file has its
// name, its pieces go to a file maker, which makes it a Blob beside the run.
//
// Messages from the page: {type: 'makers', ports}, {type: 'add', files, options},
// {type: 'list', options}, {type: 'split', id, options}, where options are the command line's own
// ({clock, slow, levels, clip} as the page's fields hold them). Messages to the page: 'ready',
// 'progress', 'listed', 'refused', 'split' (one recording's run and its level files, by their
// paths' bytes, each byte one character), 'splitDone', 'error'. To a file maker:
// {id, key, pieces}, the level file `key` of the split `id`, then {id, end: true}; {read, start,
// end}, a part of a recording to read, which the maker answers with {bytes} or {error}.
'use strict';

importScripts('fflate.js', 'mapcarve.js');

const recordingsFolder = '/recordings';
const levelsFolder = '/levels';
const gzipMagic = [0x1f, 0x8b];
// The recordings' bytes kept in memory, in all; a recording that does not fit is read again from
// its file (or, unpacked from gzip data, from a Blob) by every run.
const keptBytesMost = 512 << 20;
// Exit codes of the command line that the page sets itself: a recording whose gzip data is
// damaged is split as far as it goes, as the tool splits it, and its run ends with exitDamaged
// unless a weightier code is due. The tool's order of weight: 2, 1, 4, 5, 3, 0.
const exitDamaged = 5;
const exitCodeWeights = [2, 1, 4, 5, 3, 0];

let tool = null;
let printed = []; // the lines of the run under way, standard output and error alike
// The recordings in the order they were added: {name, size, source, problem}. The source holds
// the bytes as pieces (gzip data unpacked comes in many) or, when they are not kept, a Blob.
const recordings = [];
let progress = null; // {what, done, total, shown}
let runEnd = null; // {reached, lines}: whether the run read to its recording's end, and the lines then
let makers = []; // the ports to the page's file makers
const asked = new Map(); // port -> the answers a file maker owes, in the order asked for
let split = null; // the split under way: {id, next, handed, load (the bytes handed to each maker)}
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
    keepLevelFilesAsPieces(tool.FS);
    post({type: 'ready'});
});
queue = loaded.catch((error) => post({type: 'error', text: `the tool could not be loaded: ${describe(error)}`}));

// A recording's bytes for the tool: read from its pieces where they are kept, else from its Blob
// in large pieces (the browser's FileReaderSync costs about as much for a small piece as for a
// large one, and the tool asks for some 100 KB at a time). The bytes handed to the tool are
// counted for the progress bar, and the run's reading past the end is noted.
const readAheadBytes = 8 << 20;
const fileReader = new FileReaderSync();

function readRecording(stream, buffer, offset, length, position) {
    const source = stream.node.source;
    if (position >= source.size) {
        if (length > 0 && runEnd !== null && !runEnd.reached) runEnd = {reached: true, lines: printed.length};
        return 0;
    }
    const target = new Uint8Array(buffer.buffer, buffer.byteOffset + offset, Math.min(length, source.size - position));
    let done = 0;
    while (done < target.length) {
        const piece = pieceAt(source, position + done);
        const from = position + done - piece.start;
        const count = Math.min(target.length - done, piece.bytes.length - from);
        target.set(piece.bytes.subarray(from, from + count), done);
        done += count;
    }
    countRead(done);
    return done;
}

// The piece that holds the byte at `position`: found among the kept ones by halving, or read ahead
// from the Blob.
function pieceAt(source, position) {
    if (source.pieces !== null) {
        let low = 0;
        let high = source.pieces.length - 1;
        while (low < high) {
            const middle = (low + high + 1) >> 1;
            if (source.pieces[middle].start <= position) low = middle;
            else high = middle - 1;
        }
        return source.pieces[low];
    }
    const ahead = source.readAhead;
    if (ahead !== undefined && position >= ahead.start && position < ahead.start + ahead.bytes.length) return ahead;
    const end = Math.min(source.size, position + readAheadBytes);
    source.readAhead = {start: position, bytes: new Uint8Array(fileReader.readAsArrayBuffer(source.blob.slice(position, end)))};
    return source.readAhead;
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

// The level folder's files keep the bytes written as the pieces written (copied out of the
// tool's memory once), not in one array that grows and is copied again as it grows. The tool
// only appends to a level file and names it once it is closed: a file that is renamed is done,
// and its pieces go to a file maker. A write anywhere but at the end (which the tool does not
// do) turns the file back into an ordinary one of the file system.
function keepLevelFilesAsPieces(FS) {
    const memfs = FS.filesystems.MEMFS;
    const fileStream = memfs.ops_table.file.stream;
    const levelStream = {...fileStream, write: writePiece};
    const folderNode = memfs.ops_table.dir.node;
    const mknod = folderNode.mknod;
    folderNode.mknod = (parent, name, mode, dev) => {
        const node = mknod(parent, name, mode, dev);
        if (FS.isFile(node.mode) && FS.getPath(parent).startsWith(levelsFolder)) {
            node.stream_ops = levelStream;
            node.pieces = [];
        }
        return node;
    };
    function writePiece(stream, buffer, offset, length, position) {
        const node = stream.node;
        if (length === 0) return 0;
        if (node.pieces === null || position !== node.usedBytes) {
            node.contents = joined(node.pieces ?? [], node.usedBytes);
            node.pieces = null;
            node.stream_ops = fileStream;
            return fileStream.write(stream, buffer, offset, length, position);
        }
        node.pieces.push(new Uint8Array(buffer.buffer, buffer.byteOffset + offset, length).slice());
        node.usedBytes += length;
        return length;
    }
    const rename = FS.rename;
    FS.rename = (from, to) => {
        rename(from, to);
        const node = FS.lookupPath(to).node;
        if (split !== null && node.pieces !== undefined) handOn(FS, node);
    };
}

function joined(pieces, size) {
    const bytes = new Uint8Array(size);
    let at = 0;
    for (const piece of pieces) {
        bytes.set(piece, at);
        at += piece.length;
    }
    return bytes;
}

// A name as the tool's file system holds it: its UTF-8 bytes, each one character (byte_names.js).
function asBytes(name) {
    let text = '';
    for (const byte of new TextEncoder().encode(name)) text += String.fromCharCode(byte);
    return text;
}

// A level file with its name goes to the file maker that has been handed the fewest bytes, its
// pieces with it (moved, not copied); the node stays, empty, so that its name stays taken for the
// rest of the split.
function handOn(FS, node) {
    const path = FS.getPath(node).slice(levelsFolder.length + 1);
    const pieces = node.pieces ?? [node.contents.subarray(0, node.usedBytes).slice()];
    const key = split.next++;
    const maker = split.load.indexOf(Math.min(...split.load));
    split.load[maker] += node.usedBytes;
    makers[maker].postMessage({id: split.id, key, pieces}, pieces.map((piece) => piece.buffer));
    node.pieces = [];
    node.contents = null;
    split.handed.push({key, path});
}

async function handle(message) {
    if (message.type === 'makers') {
        makers = message.ports;
        for (const port of makers) {
            asked.set(port, []);
            port.onmessage = (answer) => asked.get(port).shift()(answer.data);
        }
        return;
    }
    if (message.type === 'add') return add(message.files, message.options);
    if (message.type === 'list') return listAll(message.options);
    if (message.type === 'split') return splitAll(message.id, message.options);
    throw new Error(`The worker was asked for ${message.type}, which it does not know.`);
}

function keptBytes() { return recordings.reduce((sum, r) => sum + (r.source.pieces === null ? 0 : r.size), 0); }

// A recording's bytes as the tool reads them: a file's as they are, gzip data (told by its first
// bytes, whatever its name) unpacked by the browser. Kept in memory when they fit, else read again
// from the file or from a Blob of the unpacked bytes.
async function readRecordingOf(file, room) {
    const head = new Uint8Array(await file.slice(0, 2).arrayBuffer());
    const gzip = head.length === 2 && head[0] === gzipMagic[0] && head[1] === gzipMagic[1];
    if (!gzip) {
        if (file.size > room) return {size: file.size, source: {pieces: null, blob: file}, problem: null};
        return {size: file.size, source: {pieces: await readInParts(file), blob: null}, problem: null};
    }
    const {pieces, problem} = await unpacked(file);
    const size = pieces.reduce((sum, piece) => sum + piece.length, 0);
    if (size > room) return {size, source: {pieces: null, blob: new Blob(pieces)}, problem};
    let start = 0;
    const kept = pieces.map((bytes) => {
        const piece = {start, bytes};
        start += bytes.length;
        return piece;
    });
    return {size, source: {pieces: kept, blob: null}, problem};
}

// A file's bytes as pieces, read by up to four file makers side by side: one thread fills its
// memory with them at about half the speed at which two do, as the pages are first touched.
const readersMost = 4;
const readPartBytesLeast = 4 << 20;

async function readInParts(file) {
    const count = Math.max(1, Math.min(readersMost, makers.length, Math.floor(file.size / readPartBytesLeast)));
    const part = Math.ceil(file.size / count);
    const parts = makers.slice(0, count).map((port, i) => new Promise((resolve, reject) => {
        const start = i * part;
        asked.get(port).push((answer) => (answer.error === undefined ? resolve({start, bytes: new Uint8Array(answer.bytes)})
            : reject(new Error(`${file.name} could not be read: ${answer.error}`))));
        port.postMessage({read: file, start, end: Math.min(file.size, start + part)});
    }));
    return Promise.all(parts);
}

async function unpacked(file) {
    const pieces = [];
    const reader = file.stream().pipeThrough(new DecompressionStream('gzip')).getReader();
    try {
        for (;;) {
            const {done, value} = await reader.read();
            if (done) break;
            pieces.push(value);
        }
    } catch (error) {
        // The browser reads one gzip member and stops at anything after it: members joined one
        // behind the other, which gunzip and the tool read on as one stream, or damage.
        return unpackedMemberByMember(file, damageOf(error));
    }
    return {pieces, problem: null};
}

// What the browser found wrong with gzip data, in zlib's words as the tool gives them: fflate does
// not check a member's end (its CRC-32 and length), which the browser does.
function damageOf(error) {
    const text = describe(error);
    if (/truncated/i.test(text)) return 'unexpected end of file';
    const told = /not valid: (.*?)\.?$/.exec(text);
    return told === null ? text : told[1];
}

// Gzip data unpacked by fflate, member after member. What could be unpacked of damaged data is
// kept, as the tool keeps it, and a line in the tool's words says where the damage begins. Data of
// one member that fflate unpacks whole is damaged where the browser said so, at its end.
async function unpackedMemberByMember(file, browserDamage) {
    const pieces = [];
    let bytes = 0;
    let members = 1;
    const gunzip = new fflate.Gunzip((piece) => {
        pieces.push(piece.slice());
        bytes += piece.length;
    });
    gunzip.onmember = () => { members += 1; };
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
        return {pieces, problem};
    }
    if (members > 1) return {pieces, problem: null};
    return {pieces, problem: `Damaged compressed data at offset ${bytes}: ${browserDamage}; the recording ends there.`};
}

// Each recording becomes a file of the tool's file system whose reads come from its source. A
// recording given again under the same name takes the place of the earlier one.
async function add(files, options) {
    progress = null;
    const FS = tool.FS;
    for (const [index, file] of [...files].entries()) {
        post({type: 'progress', what: `Opening ${file.name}`, done: index, total: files.length});
        const earlier = recordings.findIndex((r) => r.name === file.name);
        if (earlier >= 0) {
            recordings.splice(earlier, 1);
            FS.unlink(`${recordingsFolder}/${asBytes(file.name)}`);
        }
        const recording = {name: file.name, ...(await readRecordingOf(file, keptBytesMost - keptBytes()))};
        const node = FS.create(`${recordingsFolder}/${asBytes(file.name)}`, 0o444);
        node.source = recording.source;
        node.source.size = recording.size;
        node.usedBytes = recording.size;
        node.stream_ops = {...node.stream_ops, read: readRecording};
        if (earlier >= 0) recordings.splice(earlier, 0, recording);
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

// Runs the tool as `mapcarve args...` in the recordings' folder; its exit code and lines, and
// whether it read its recording to the end.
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
    runEnd = {reached: false, lines: 0};
    let code;
    try {
        tool.FS.chdir(recordingsFolder);
        code = tool._runCommandLine(argv.length, array);
    } finally {
        pointers.forEach((at) => tool._free(at));
        tool._free(array);
    }
    const end = runEnd;
    runEnd = null;
    return {code, lines: printed, end};
}

function weightierExitCode(a, b) {
    const rank = (code) => (exitCodeWeights.includes(code) ? exitCodeWeights.indexOf(code) : exitCodeWeights.length);
    return rank(a) <= rank(b) ? a : b;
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
    const total = recordings.reduce((sum, r) => sum + r.size, 0);
    progress = {what, done: 0, total, shown: 0};
    post({type: 'progress', what, done: 0, total});
}

// The list of every recording, one run of `mapcarve --json -p` each: the JSON object the command
// line prints, with the page's own line about damaged gzip data among its problems when the run
// read as far as the damage. With the options refused, the run prints the command line's words
// and no object: those are the message.
async function listAll(options) {
    const started = performance.now();
    const args = optionArguments(options);
    const common = ['--json', '-p', `-o${levelsFolder}`, ...args, '--'];
    if (recordings.length === 0) {
        // The options alone, given an empty input, so that a refused one is told at once.
        const {lines} = run([...common, '/dev/null']);
        const refusal = refusalOf(lines, lines.map(parsedLine));
        if (refusal !== null) post({type: 'refused', text: refusal});
        else post({type: 'listed', recordings: [], seconds: 0});
        return;
    }
    removeTree(levelsFolder);
    startProgress('Listing');
    const listed = [];
    for (const recording of recordings) {
        const {code, lines, end} = run([...common, asArgument(recording.name)]);
        const parsed = lines.map(parsedLine);
        const refusal = refusalOf(lines, parsed);
        if (refusal !== null) {
            progress = null;
            post({type: 'refused', text: refusal});
            return;
        }
        const list = parsed.find((value) => value !== null);
        if (recording.problem !== null && end.reached) {
            // The tool holds a list's lines until the end: the line stands first, where the
            // unpacking of the gzip data met the damage before the walk met the cut block.
            list.problems.unshift(recording.problem);
            list.exit_code = weightierExitCode(list.exit_code, exitDamaged);
        }
        listed.push({name: recording.name, exitCode: list.exit_code ?? code, list});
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

// Lines without a JSON object are the command line's refusal of an option; `parsed` holds each
// line's object (parsedLine), or null.
function refusalOf(lines, parsed) {
    if (parsed.some((value) => value !== null)) return null;
    const text = lines.join('\n').trim();
    return text === '' ? 'The options were not taken, and the tool said nothing.' : text;
}

// Every recording split with `mapcarve -p`, one run each, into the same folder, so that each
// recording's levels go into a folder named after it, as one run of all of them names them. Each
// level file goes to a file maker as soon as it has its name; the page offers it once the maker
// has made it. The lines of a recording whose gzip data is damaged get the line the tool prints
// where its reading meets the damage, and its exit code.
async function splitAll(id, options) {
    const started = performance.now();
    const args = optionArguments(options);
    removeTree(levelsFolder);
    startProgress('Splitting');
    split = {id, next: 0, handed: [], load: makers.map(() => 0)};
    try {
        for (const recording of recordings) {
            split.handed = [];
            let {code, lines, end} = run(['-q', '-p', `-o${levelsFolder}`, ...args, '--', asArgument(recording.name)]);
            if (recording.problem !== null && end.reached) {
                lines = [...lines.slice(0, end.lines), recording.problem, ...lines.slice(end.lines)];
                code = weightierExitCode(code, exitDamaged);
            }
            // The level files are with the makers; the folders stay, so that a later recording of
            // the same name is given the next one.
            for (const name of tool.FS.readdir(levelsFolder)) {
                if (name !== '.' && name !== '..') removeFilesIn(`${levelsFolder}/${name}`);
            }
            post({type: 'split', id, name: recording.name, exitCode: code, lines, files: split.handed});
        }
    } finally {
        split = null;
        progress = null;
        for (const maker of makers) maker.postMessage({id, end: true});
    }
    post({type: 'splitDone', id, seconds: (performance.now() - started) / 1000});
}

function removeFilesIn(folder) {
    const FS = tool.FS;
    for (const entry of FS.readdir(folder)) {
        const inner = `${folder}/${entry}`;
        if (entry !== '.' && entry !== '..' && FS.isFile(FS.stat(inner).mode)) FS.unlink(inner);
    }
}
