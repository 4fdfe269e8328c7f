// One of the page's file makers: Web Workers beside the tool's worker that turn the level files it
// writes into what the page offers, while the tool goes on walking. Each level file comes on the
// port from the tool's worker as the pieces it was written in; the maker makes it a Blob and an
// object URL and hands them to the page at once, and counts the CRC-32s (for the zip) once the
// tool's work is over, so that they keep no level file from being offered. Asked by the tool's
// worker, it also reads a part of a recording, so that several read a large one side by side.
//
// Messages from the page: {port}, the port from the tool's worker. On that port: {id, key, pieces},
// the level file `key` of the split `id`, and {id, end: true} after the last; {read, start, end},
// the part of the recording `read` from `start` to `end`, answered on the port with {bytes} or
// {error}. To the page:
// {type: 'made', id, key, blob, url, size}, then {type: 'counted', id, key, crc}; {type: 'error',
// text} when a file cannot be made.
'use strict';

// The CRC-32 of the zip, counted eight bytes at a time, several times faster than byte by byte,
// since the level files of a large split come to some hundreds of megabytes.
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

// The CRC-32 carried on over `bytes`, from `crc` as the bytes before them left it (-1 at first);
// ~crc >>> 0 is the value the zip holds.
function crc32(bytes, crc) {
    const t = crcTable;
    let i = 0;
    for (const last = bytes.length - 8; i <= last; i += 8) {
        const word = (bytes[i] | (bytes[i + 1] << 8) | (bytes[i + 2] << 16) | (bytes[i + 3] << 24)) ^ crc;
        crc = t[1792 + (word & 255)] ^ t[1536 + ((word >>> 8) & 255)] ^ t[1280 + ((word >>> 16) & 255)] ^
            t[1024 + (word >>> 24)] ^ t[768 + bytes[i + 4]] ^ t[512 + bytes[i + 5]] ^ t[256 + bytes[i + 6]] ^ t[bytes[i + 7]];
    }
    for (; i < bytes.length; ++i) crc = t[(crc ^ bytes[i]) & 255] ^ (crc >>> 8);
    return crc;
}

const uncounted = []; // the files made whose CRC-32 is still to count: {id, key, pieces}
const counting = new MessageChannel(); // a turn of its own for each count, after what waits

function make(message) {
    if (message.end) {
        if (uncounted.length > 0) counting.port2.postMessage(null);
        return;
    }
    const {id, key, pieces} = message;
    const blob = new Blob(pieces);
    const size = pieces.reduce((sum, piece) => sum + piece.length, 0);
    self.postMessage({type: 'made', id, key, blob, url: URL.createObjectURL(blob), size});
    uncounted.push({id, key, pieces});
}

function countNext() {
    // A split's end that comes while the counts of an earlier one go on starts a second turn
    // beside theirs; whichever finds nothing left to count stops.
    if (uncounted.length === 0) return;
    const {id, key, pieces} = uncounted.shift();
    let crc = -1;
    for (const piece of pieces) crc = crc32(piece, crc);
    self.postMessage({type: 'counted', id, key, crc: ~crc >>> 0});
    if (uncounted.length > 0) counting.port2.postMessage(null);
}

function guarded(work) {
    return (message) => {
        try {
            work(message.data);
        } catch (error) {
            self.postMessage({type: 'error', text: `a level file could not be made: ${error.message || error}`});
        }
    };
}

async function readPart(port, {read, start, end}) {
    try {
        const bytes = await read.slice(start, end).arrayBuffer();
        port.postMessage({bytes}, [bytes]);
    } catch (error) {
        port.postMessage({error: error.message || String(error)});
    }
}

counting.port1.onmessage = guarded(countNext);
self.onmessage = (event) => {
    const port = event.data.port;
    const makeFile = guarded(make);
    port.onmessage = (message) => (message.data.read === undefined ? makeFile(message) : readPart(port, message.data));
};
