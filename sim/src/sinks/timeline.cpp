/*
 * Formats trace events as stamped text lines and writes those the detail level lets through; the
 * subscribed callback holds this writer, so it must still exist whenever the trace calls it.
 */
#include "sim/timeline.h"

#include <cstdio>

namespace sim {

std::string format_event(const TraceEvent &event) {
    char stamp[40];
    // Fourteen places with six decimals keep the sources aligned up to 9999999.999999 ms.
    std::snprintf(stamp, sizeof stamp, "[%14.6f ms] ", to_ms(event.at));
    return stamp + event.source + (event.text.empty() ? "" : " " + event.text);
}

bool TimelineWriter::shows(const TraceEvent &event) const {
    switch (detail_) {
        case Detail::Quiet:
            return false;
        case Detail::Full:
            return true;
        case Detail::Normal:
            return event.kind != TraceKind::Note && event.kind != TraceKind::Interrupt;
    }
    return false;
}

void TimelineWriter::attach(Trace &trace) {
    // Asking only for the kinds it shows spares the trace making text nobody reads.
    auto write = [this](const TraceEvent &event) {
        if (shows(event)) out_ << format_event(event) << '\n';
    };
    switch (detail_) {
        case Detail::Quiet:
            return;
        case Detail::Full:
            trace.subscribe(write);
            return;
        case Detail::Normal:
            // Must list the kinds shows() accepts for Normal: one missing here never reaches the
            // callback.
            trace.subscribe(write, {TraceKind::Pin, TraceKind::CanFrame, TraceKind::I2c,
                                    TraceKind::Uart, TraceKind::Fault});
            return;
    }
}

}  // namespace sim
