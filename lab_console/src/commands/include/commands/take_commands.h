#pragma once
// Multi-view takes (save, list, delete) and the stream offsets of a take, and
// the arena pre-check of a video; the last two run their analysis modules.
#include <string>

namespace zorvela::commands {

class CommandTable;
void register_take_commands(CommandTable& table);

// The "--rect" text of an arena rectangle: x:y:width:height.
std::string arena_rect_text(double x, double y, double width, double height);

}  // namespace zorvela::commands
