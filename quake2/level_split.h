// The two messages that drive the level split and the frame counters: svc_serverdata ends a
// level and begins the next one, svc_frame advances the counters and keeps its delta frame one
// that the client holds.
#pragma once

#include "quake2/rewrite_state.h"

#include <cstdint>

void copyServerData(RewriteState &state);
void copyFrame(RewriteState &state);

// Creates the scratch file for the next level, or none for a level that "-L" leaves out, which
// is only counted. False, with the message, when it cannot be created.
bool beginLevelFile(RewriteState &state);

// Closes the level's scratch file and gives it the name of the level's map; a level left without
// a single written block, or without a single written frame, gets no file.
void finishLevel(RewriteState &state);

// The block, walked from its start, opens with the svc_serverdata of protocols 1 to 25, which
// number their messages otherwise: byte 7 and the protocol; protocolVersion is set to it.
bool opensWithOldNumberingServerData(const RewriteState &state, std::int32_t &protocolVersion);

// Ends the run at a protocol that cannot be walked, with its line: a first level is dropped
// whole, a later one ends the level before it as a level split does.
void endRunAtUnsupportedProtocol(RewriteState &state, std::int32_t protocolVersion);
