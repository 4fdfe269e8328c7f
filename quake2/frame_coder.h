// Codes a frame of the client's state as svc_frame, svc_playerinfo and svc_packetentities: whole
// (delta frame -1, every entity against its baseline), or against an earlier frame the client
// holds, so that the client that reads it holds the frame exactly, old_origin and events included.
#pragma once

#include "common/block_cursor.h"
#include "quake2/client_state.h"

#include <cstdint>
#include <span>
#include <vector>

// Writes the frame's three messages at out's write index: against reference (its server frame
// as the delta frame) or, with reference nullptr, whole. Player state fields and stats are sent
// where they differ from the reference's (or from a zeroed state); entities are sent where the
// client would otherwise hold them otherwise: fields that differ from the reference's entity or
// the baseline, old_origin where it is not the source's origin, an event that is not zero, and
// U_REMOVE for the reference's entities the frame lacks. A reference whose entities or the
// frame's do not stand in rising order (which no server sends) cannot be merged as the client
// merges and is ignored: the frame is coded whole. Refused, with out as it was, when the messages
// would take the block past limit data bytes.
bool writeFrame(BlockWriter &out, std::int32_t limit, const ClientState &state, const ClientFrame &frame,
                const ClientFrame *reference);

// The frame coded as demo blocks of at most limit data bytes each (length field included in each
// block's bytes), the frame's messages at the end of the last block.
//
// One block when the coding fits. A coding against reference that does not fit is tried whole.
// A whole frame too large for one block is sent as frames of the same server frame number in
// several blocks: the first whole with the player state and as many entities as fit, each next
// one deltaing from the one before with more entities, the last one with the rest and every
// old_origin and event the carried entities need; the entities of the earlier blocks are sent
// without events, so the client fires each event once, in the last. Empty when even that cannot
// be done: a frame number of 0 or less, or more old_origin and event fixes than one block holds.
std::vector<std::vector<std::uint8_t>> codeFrameBlocks(const ClientState &state, const ClientFrame &frame,
                                                       const ClientFrame *reference, std::int32_t limit);

// Writes the frame whose svc_frame message (in protocol's layout) stands at the front of frame
// once more, as a delta from itself with nothing changed: svc_frame with its own number as its
// delta frame, the byte behind the numbers and its area bits as they are; svc_playerinfo with no
// field and no stat; svc_packetentities with its end entry alone. A client that holds the frame
// reads back the frame it holds, but that no entity's event fires again and every entity's
// old_origin is its origin, as for any entity a frame does not send. Refused, with out as it
// was, when the svc_frame message is cut off or the messages do not fit.
bool writeUnchangedFrame(BlockWriter &out, std::span<const std::uint8_t> frame, std::int32_t protocol);
