#pragma once

#include <string>

namespace velmora::bench {

// The music stepping back while someone talks, on the TeamTalk stand-in: a session and a player play `media`
// (a 48 kHz tone) into a local server while another user talks `rounds` times. Prints the time from the
// talker's first block until the bot's output has reached its share, and from the talker's voice going off
// until the output is back, beside the configured fade and hold. The vendor library's own cost of decoding
// the talkers cannot be measured here: the stand-in decodes nothing.
void run_ducking_bench(const std::string& media, int rounds);

}  // namespace velmora::bench
