// An in-memory, deterministic backend for wiring tests. The test's thread is the event-loop
// thread: it drives the loop and the fake's clock with pump(), run_until(), run_until_idle()
// and advance(). Time is the fake's own: sleeps, waits and timers end only when the test moves
// the clock, so no test waits on the wall clock. Sleeps and waits are recorded, thread starts
// can be made to fail, and every window, web view, tray and facility keeps what was done to it.
// The one include for tests; each part lives in the file named for it.
#pragma once

#include "platform/fake/fake_app.h"
#include "platform/fake/fake_clock.h"
#include "platform/fake/fake_failures.h"
#include "platform/fake/fake_tray.h"
#include "platform/fake/fake_engine.h"
#include "platform/fake/fake_window.h"
