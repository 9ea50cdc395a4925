#!/usr/bin/env python3
"""Per-thread view of a profile of stow_compare, for bench/profile-engines.

    perf script -F pid,tid,ip,sym -i perf.data | perf-threads.py --freq HZ --wall SECONDS [--top N]
    perf script -F pid,tid,ip,sym -i switches.data | perf-threads.py --switches [--top N]

The program's threads carry no names of their own: the main thread is the job's (the driver runs the engine on it),
and any other gets the role (ROLES) that most of its samples' stacks name. With cpu-clock
samples: per role and thread, the CPU seconds (samples / HZ), the share of the wall time, the symbols with the most
samples of their own, the program's innermost frames (zel::) above them, and the program's frames with all they
call (inclusive). With sched_switch samples (--switches; sampled every Nth switch): per role, where its
threads went off the processor, by the innermost frame of the program (zel::).
"""

import argparse
import collections
import re
import sys

# (pattern in a demangled frame, role), by priority: a stack that reaches main is the job's (the driver runs the
# engine on its main thread); any other takes the first role whose pattern one of its frames matches.
ROLES = [
    ("FileContentWriters::State::Run", "content writer"),
    ("FileWriteBehind", "write-behind"),
    ("BlockCache::DecodeAhead::Work", "decoder"),
    ("AsyncBundleDownloader", "read-ahead download"),
    ("FileReadAhead", "backup reader"),
    ("EncodingQueue", "encoder"),
    ("BundleUploadTask", "upload"),
    ("ProgressReporter", "progress"),
    ("Taskmaster", "pool"),
]
MAIN = re.compile(r"^(main|__libc_start_call_main)$|zel::runner::Run(Backup|Restore)|"
                  r"zel::VaultBackupEngine::ConductBackup|zel::VaultRestoreEngine::ConductRestore")


# The program's own frames: where a wait or a library's work was asked for.
OWN = re.compile(r"zel::")


def parse(stream):
    """Yields (pid, tid, [frames innermost first]) of "perf script -F pid,tid,ip,sym" (pid is None for -F tid,...)."""
    header = re.compile(r"^\s*(?:(\d+)/)?(\d+)\b")
    pid, tid, frames = None, None, []
    for line in stream:
        line = line.rstrip("\n")
        if not line.strip():
            if tid is not None:
                yield pid, tid, frames
            pid, tid, frames = None, None, []
            continue
        if tid is None:
            match = header.match(line)
            pid = int(match.group(1)) if match and match.group(1) else None
            tid = int(match.group(2)) if match else -1
            continue
        parts = line.strip().split(None, 1)
        sym = parts[1] if len(parts) > 1 else "[unknown]"
        frames.append(re.sub(r"\+0x[0-9a-f]+$", "", sym))
    if tid is not None:
        yield pid, tid, frames


def role_of(frames):
    if any(MAIN.search(frame) for frame in frames):
        return "job (main thread)"
    for pattern, role in ROLES:
        if any(pattern in frame for frame in frames):
            return role
    return None


def own_frame(frames):
    """The innermost frame of the program's own code; the innermost frame when the stack has none."""
    for frame in frames:
        if OWN.search(frame):
            return frame
    return frames[0] if frames else "[unknown]"


def short(sym, width=110):
    sym = re.sub(r"\(.*\)( const)?$", "", sym)
    return sym if len(sym) <= width else sym[: width - 3] + "..."


def print_merged(per_thread, tids, count, top):
    """Prints the top entries of the threads' counters added up, as shares of count samples."""
    merged = collections.Counter()
    for t in tids:
        merged.update(per_thread[t])
    for sym, n in merged.most_common(top):
        print(f"  {100.0 * n / count:5.1f}%  {sym}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--freq", type=float, default=499.0)
    parser.add_argument("--wall", type=float, default=0.0)
    parser.add_argument("--top", type=int, default=8)
    parser.add_argument("--switches", action="store_true")
    args = parser.parse_args()

    samples = collections.Counter()
    roles = collections.defaultdict(collections.Counter)
    selfs = collections.defaultdict(collections.Counter)
    waits = collections.defaultdict(collections.Counter)
    inclusive = collections.defaultdict(collections.Counter)
    for pid, tid, frames in parse(sys.stdin):
        samples[tid] += 1
        role = "job (main thread)" if pid == tid else role_of(frames)
        if role:
            roles[tid][role] += 1
        if frames:
            selfs[tid][short(frames[0])] += 1
        waits[tid][short(own_frame(frames))] += 1
        inclusive[tid].update({short(frame) for frame in frames if OWN.search(frame)})

    def thread_role(tid):
        # Deep stacks may be cut short before the thread's start: one sample that reaches the job's start names it.
        if roles[tid]["job (main thread)"] > 0:
            return "job (main thread)"
        return roles[tid].most_common(1)[0][0] if roles[tid] else "other"

    by_role = collections.defaultdict(list)
    for tid in samples:
        by_role[thread_role(tid)].append(tid)
    total = sum(samples.values())
    order = sorted(by_role, key=lambda r: -sum(samples[t] for t in by_role[r]))

    if args.switches:
        print(f"sched_switch samples: {total}")
        for role in order:
            tids = by_role[role]
            count = sum(samples[t] for t in tids)
            print(f"\n{role}: {len(tids)} thread(s), {count} samples ({100.0 * count / max(total, 1):.1f}%)")
            print_merged(waits, tids, count, args.top)
        return

    cpu_total = total / args.freq
    print(f"cpu-clock samples: {total} at {args.freq:g} Hz = {cpu_total:.2f} CPU s", end="")
    if args.wall > 0:
        print(f" over {args.wall:.2f} s wall: {cpu_total / args.wall:.2f} processors busy on average")
    else:
        print()
    for role in order:
        tids = sorted(by_role[role], key=lambda t: -samples[t])
        count = sum(samples[t] for t in tids)
        seconds = count / args.freq
        busy = f", {100.0 * seconds / args.wall:.0f}% of the wall time" if args.wall > 0 else ""
        each = ", ".join(
            f"{samples[t] / args.freq:.2f}" for t in tids[:8]) + (" ..." if len(tids) > 8 else "")
        print(f"\n{role}: {len(tids)} thread(s), {seconds:.2f} CPU s ({100.0 * count / max(total, 1):.1f}% of "
              f"samples{busy}); per thread CPU s: {each}")
        print("  own symbols:")
        print_merged(selfs, tids, count, args.top)
        print("  by the program's innermost frame:")
        print_merged(waits, tids, count, args.top)
        print("  the program's frames with what they call (inclusive):")
        print_merged(inclusive, tids, count, 2 * args.top)


if __name__ == "__main__":
    main()
