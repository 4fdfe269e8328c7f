// Linked into mapcarve.js after Emscripten's runtime (--post-js), inside the module, where the
// runtime's own parts are in reach. A path the tool hands to its file system is taken as its bytes,
// each byte one character from U+0000 to U+00FF, where the runtime would read it as UTF-8: a level
// file's name that is no UTF-8 (a map name in an old code page) keeps its bytes, and two such names
// stay two names. The worker names the recordings in that form and reads the level files' names
// from it. (The names the file system gives back, from getcwd and getdents, are still written as
// UTF-8; the page's runs ask for neither with such a name.)
SYSCALLS.getStr = function (ptr) {
    let text = '';
    for (let end = ptr; HEAPU8[end] !== 0; ++end) text += String.fromCharCode(HEAPU8[end]);
    return text;
};
