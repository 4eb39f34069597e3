#!/usr/bin/env python3
"""Where the frames the viewer did not show went, from a stream benchmark trace.

    TY_BENCH_STAGES=1 TY_BENCH_TRACE=/tmp/trace.txt bench/stream/run_stream_bench.sh ...
    bench/stream/lost_frames.py /tmp/trace.txt            # every lost frame of every round
    bench/stream/lost_frames.py /tmp/trace.txt ROUND N    # all events around frame N

Times are milliseconds from the moment the animator drew the frame (its
stamp, interpolated from the last frame shown before it). A frame is
"never captured" when no capture saw its marker, "passed over" when one did
and the viewer showed a later picture first.
"""
import sys

PERIOD_UNITS = 333.33  # 30 frames a second in the marker's 0.1 ms units


def rounds(path):
    current = None
    for line in open(path):
        fields = line.split()
        if not fields:
            continue
        if fields[0] == "R":
            if current:
                yield current
            current = {k: [] for k in "WCSAIiTE"}
            continue
        current[fields[0]].append(tuple(int(x) for x in fields[1:]))
    if current:
        yield current


def ms(a, b):
    d = (a - b) & 0xFFFFFFFF
    return d / 10.0 if d < 0x80000000 else -((b - a) & 0xFFFFFFFF) / 10.0


def first_shown(r):
    first = {}
    for seen, counter, stamp in r["E"]:
        first.setdefault(counter, (seen, stamp))
    return first


def drawn_at(first, counter):
    before = max(c for c in first if c < counter)
    return (first[before][1] + int((counter - before) * PERIOD_UNITS)) & 0xFFFFFFFF


def lost_frames(r):
    first = first_shown(r)
    shown = sorted(first, key=lambda c: first[c][0])
    captures = {}
    for start, end, marker, whole in r["C"]:
        captures.setdefault(marker, []).append((start, end, whole))
    sends = {s[0]: s for s in r["S"]}  # by capture start
    arrivals = {}
    for at, stamp in r["A"]:
        arrivals.setdefault(stamp, at)
    lost = [c for a, b in zip(shown, shown[1:]) for c in range(a + 1, b)]
    never = sum(1 for c in lost if c not in captures)
    print(f"round: {len(shown)} shown, {len(lost)} lost ({never} never captured)")
    for c in lost:
        drawn = drawn_at(first, c)
        rel = lambda t: f"{ms(t, drawn):+.1f}"
        if c not in captures:
            near = [x for x in r["C"] if -70 < ms(x[0], drawn) < 70]
            print(f"  {c} never captured; captures (start..end, marker - {c}):",
                  " ".join(f"[{rel(s)}..{rel(e)} {m - c if m != 0xFFFFFFFF else '?'}"
                           f"{' whole' if w else ''}]" for s, e, m, w in near))
            watches = [x for x in r["W"] if -70 < ms(x[0], drawn) < 70]
            print("     screen watches (* = drawing seen):",
                  " ".join(f"({rel(s)}..{rel(e)}{'*' if d else ''})" for s, e, d, _ in watches))
            continue
        start, end, whole = captures[c][0]
        line = f"  {c} passed over; capture {rel(start)}..{rel(end)}{' whole' if whole else ''}"
        send = sends.get(start)
        if send:
            _, sent, stamp, full, size = send
            at = arrivals.get(stamp)
            line += (f", sent {rel(sent)} {'full frame' if full else 'tiles'} {size} B"
                     f", arrived {rel(at) if at else '?'}")
        ticks = [t for (t,) in r["T"] if -40 < ms(t, drawn) < 110]
        line += "; viewer ticks " + " ".join(rel(t) for t in ticks)
        print(line)


def around(r, counter):
    drawn = drawn_at(first_shown(r), counter)
    events = []
    for kind in "WCSAIiT":
        for e in r[kind]:
            events.append((ms(e[0], drawn), kind, e))
    for seen, c, stamp in r["E"]:
        events.append((ms(seen, drawn), "E", (seen, c, stamp)))
    names = {"W": "screen watch until", "C": "capture until", "S": "sent at", "A": "arrival",
             "I": "viewer wait until", "i": "client wait until", "T": "viewer tick",
             "E": "picture of"}
    for t, kind, e in sorted(events):
        if not -70 < t < 100:
            continue
        if kind in "WCIi":
            detail = f"{ms(e[1], drawn):+.1f} {e[2:]}"
        elif kind == "S":
            detail = f"{ms(e[1], drawn):+.1f} {'full frame' if e[3] else 'tiles'} {e[4]} B"
        elif kind == "E":
            detail = f"{e[1]} (stamp {ms(e[2], drawn):+.1f})"
        else:
            detail = ""
        print(f"{t:+7.1f} {names[kind]} {detail}")


if __name__ == "__main__":
    all_rounds = list(rounds(sys.argv[1]))
    if len(sys.argv) > 3:
        around(all_rounds[int(sys.argv[2])], int(sys.argv[3]))
    else:
        for r in all_rounds:
            lost_frames(r)
