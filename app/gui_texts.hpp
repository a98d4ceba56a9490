#pragma once
// The three texts of the graphical face, embedded at build time from gui/: the catalogue
// (messages.json), the translation functions (i18n.ps1) and the window script (composed from the
// parts in gui/window/, cmake/gui_window.cmake).
#include <cstdint>
#include <span>

namespace t31 {

std::span<const std::uint8_t> guiMessages();
std::span<const std::uint8_t> guiI18n();
std::span<const std::uint8_t> guiScript();

}  // namespace t31
