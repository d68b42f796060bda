// The emulated board as a library: what a program that runs the firmware on the emulated board
// needs, and all that board-sim uses. Include this header (and sim/live/ for live endpoints);
// the emulator's inside (machine, core, models) is not visible to the library's users.
//
//   sim::BoardOptions options;                 // typed: bus inputs, outputs, faults, strictness
//   options.faults["bridge-absent"] = "";      // parsed once by the board
//   sim::Board board("image.elf", options);    // std::invalid_argument for a bad fault,
//                                              // std::runtime_error for an unreadable file
//   board.trace().can_frames.subscribe(...);   // typed events as they happen (sim/events.h)
//   board.inject("can1", frame, sim::ms(1500));  // a frame on bus 1 from a node of its own
//   board.run_for(sim::ms(300));               // or run_until(t), run_until_idle(quiet, limit)
//   board.pin("LED_RT");                       // a level by board-line name or port pin
//   board.counters();                          // time, instructions, clock at the stop
//   board.finish();                            // completes and closes the outputs; throws
//                                              // naming each output whose writes failed
//   board.request_stop();                      // from another thread or a signal handler:
//                                              // the run returns between two slices
//
// A run's result (sim::RunResult) says why it stopped: the time asked for, a breakpoint, or an
// error with its time and firmware PC. Runs are deterministic: the same image, options and
// injections give the same events.
//
// What it offers:
//   sim/board.h              Board, BoardCounters, RunPlan (sim/board_options.h: BoardOptions,
//                            sim/run_result.h: RunResult)
//   sim/board_wiring.h       the board's buses, ports and line names
//   sim/can_frame.h          the CAN frame, error kinds and error states
//   sim/events.h, trace.h    the typed events and the text trace of a run
//   sim/run_summary.h        counts of frames stored, lost and not stored, and of the outputs
//   sim/routing_check.h      the gateway's routing rules checked over a run
//   sim/readable_timeline.h  the timeline with short pulses folded and serial text grouped
//   sim/timeline.h           the raw timeline, one line an event
//   sim/image_check.h        whether an ELF file is an image the board can boot
//   sim/debug_run.h          a run served to a debugger over the GDB remote protocol
//   sim/live/               live endpoints for outside CAN tools and the run that serves them
//   sim/time.h               virtual time in picoseconds and its units
//   sim/quote.h              input text as error messages show it: short, escaped
#pragma once

#include "sim/board.h"
#include "sim/board_wiring.h"
#include "sim/board_options.h"
#include "sim/events.h"
#include "sim/debug_run.h"
#include "sim/image_check.h"
#include "sim/quote.h"
#include "sim/readable_timeline.h"
#include "sim/routing_check.h"
#include "sim/run_summary.h"
#include "sim/time.h"
#include "sim/timeline.h"
#include "sim/trace.h"
