// The desktop-shell platform: application, windows, web views, tray, facilities, threads and
// time. One interface, several backends (GTK on Linux, Win32 on Windows, an in-memory fake for
// tests). No toolkit type appears here; the executable picks a backend by what it links.
//
// The contract each backend keeps, call by call, is written at each declaration. What holds
// everywhere:
// - Threads. One thread runs the event loop (the thread that called Builder::run). Every call
//   says which threads may make it: "any thread" calls made elsewhere are handed to the loop
//   and wait for its answer (at most 30 s; then the call fails with "no answer from the event
//   loop in time"). Every hook and handler is called on the event-loop thread, one at a time;
//   a hook may call back into the platform, but a blocking engine call from inside one fails.
// - Errors. A failure is text: "<step>: <cause>", the step naming the call ("navigate",
//   "create window", "tray icon", ...). Once the loop has ended, calls that need it fail with a
//   cause of "the event loop has ended"; calls on a destroyed window or web view fail with
//   "window destroyed" / "web view destroyed". Nothing here throws.
// - Objects. Windows, web views and tray icons are shared: a handle stays valid after its
//   native object is gone (its calls then fail as above). None of them can be copied.
// Each object's seam has a header of its own; this one brings them all.
#pragma once

#include "platform/app.h"
#include "platform/builder.h"
#include "platform/tray.h"
#include "platform/web_view.h"
#include "platform/window.h"
