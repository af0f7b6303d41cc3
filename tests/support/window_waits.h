#pragma once

// How long a test waits for a window to be shown. A loaded CI machine, or a window manager still
// starting on a cold one, can take well over Qt Test's default of five seconds.
inline constexpr int kExposeTimeoutMs = 20000;
