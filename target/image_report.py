#!/usr/bin/env python3
"""Size and worst-case stack of the chip image, against the budget.

Flash and static RAM come from the ELF's sections. The stack is the deepest
call path from main and from every interrupt handler in the vector table:
frame sizes from the compiler's call-graph files (-fcallgraph-info=su) and,
for the C library's and compiler's own functions that have none, from the
disassembly (pushes and stack-pointer subtractions); calls from the
disassembly (bl), so inlining and the linker's choices are already applied.
On top of the deepest path of thread mode (the reset handler and main) come
the exceptions that can nest: SysTick (priority 3) pre-empted by one
priority-0 peripheral handler (which never pre-empt each other), then
HardFault and NMI, each with its 32-byte exception frame and up to 4 bytes
of alignment.

What a call graph cannot bound is listed and handled by the tables below:
indirect calls by their known targets, recursion by its known depth. An
indirect call or a recursion that is in neither table fails the build.
"""
import argparse
import collections
import fnmatch
import glob
import os
import re
import struct
import subprocess
import sys

FLASH = RAM = None  # (origin, length), from the linker script's MEMORY
EXCEPTION_FRAME = 32 + 4  # eight words stacked, and 8-byte stack alignment

# Functions that call through a pointer, and what they can reach (symbol
# names, shell-style patterns).
INDIRECT_TARGETS = {
    # The JSON writer's allocation hooks (global_hooks): the C library's
    # allocator; the publisher frees the printed text through them too.
    "_ZN12_GLOBAL__N_16ensureEPNS_11printbufferEj": ["malloc", "free", "realloc"],
    "_Z*cJSON_*": ["malloc", "free", "realloc"],
    "_ZN12_GLOBAL__N_1*cJSON_Allocator*": ["malloc", "free", "realloc"],
    "_Z18MODEM_DATA_PUBLISHv": ["malloc", "free", "realloc"],
    "_Z*Publish*": ["malloc", "free", "realloc"],
    # The outbox holds and frees the printed text, and reads a stored one
    # into memory from the same hooks.
    "_Z*Outbox_*": ["malloc", "free", "realloc"],
    "_ZN12_GLOBAL__N_15drainE11Outbox_Link": ["malloc", "free", "realloc"],
    # The FAT file system's disk layer: the SD card driver's table.
    "_Z15disk_initializeh": ["_Z*USER_initialize*", "_Z*SD_disk_initialize*"],
    "_Z11disk_statush": ["_Z*USER_status*", "_Z*SD_disk_status*"],
    "_Z9disk_readhPhmj": ["_Z*USER_read*", "_Z*SD_disk_read*"],
    "_Z10disk_writehPKhmj": ["_Z*USER_write*", "_Z*SD_disk_write*"],
    "_Z10disk_ioctlhhPv": ["_Z*USER_ioctl*", "_Z*SD_disk_ioctl*"],
    # The environmental sensor's library: the board glue's SPI transfers and
    # its millisecond wait, set by bme680_start.
    "_Z*bme680_*": ["_Z19SensorAPI_SPIx_ReadhhPht", "_Z20SensorAPI_SPIx_WritehhPht", "_Z13user_delay_msm"],
    "_ZN12_GLOBAL__N_1*bme680_dev": ["_Z19SensorAPI_SPIx_ReadhhPht", "_Z20SensorAPI_SPIx_WritehhPht",
                                      "_Z13user_delay_msm"],
    # The board's start and re-start: the sensors' start-up steps.
    "_Z12Veltor_Startv": ["*Detect_*", "*Detected_*"],
    "_Z13Veltor_Reinitv": ["*Detect_*", "*Detected_*"],
    # Start-up: the constructors of the init arrays.
    "__libc_init_array": ["_GLOBAL__sub_I_*"],
    # The C library's formatted output: its integer conversion and the
    # string sink of snprintf.
    "_svfprintf_r": ["_printf_i", "__ssputs_r"],
    "_svfiprintf_r": ["_printf_i", "__ssputs_r"],
    "_printf_common": ["__ssputs_r"],
    "_printf_i": ["__ssputs_r", "_printf_common"],
    # The C runtime's transactional-memory hooks: weak and absent here.
    "register_tm_clones": [],
    "deregister_tm_clones": [],
}

# Recursions and how often their cycle can repeat on one path: the JSON
# writer walks and frees a tree two objects deep (the document and its
# "Parameters").
RECURSION_DEPTH = {
    "_ZN12_GLOBAL__N_111print_valueEPK5cJSONPNS_11printbufferE": 2,
    "_Z12cJSON_DeleteP5cJSON": 2,
}


def memory_regions(script):
    regions = {}
    text = open(script, encoding="utf-8").read()
    for name, origin, length, unit in re.findall(
            r"^\s*(\w+)\s*\([a-z]+\)\s*:\s*ORIGIN\s*=\s*(0x[0-9A-Fa-f]+),\s*LENGTH\s*=\s*(\d+)([KM]?)", text, re.M):
        regions[name] = (int(origin, 16), int(length) * {"": 1, "K": 1024, "M": 1024 * 1024}[unit])
    if "FLASH" not in regions or "RAM" not in regions:
        sys.exit(f"{script}: no FLASH and RAM regions in MEMORY")
    return regions["FLASH"], regions["RAM"]


def elf_sections(path):
    data = open(path, "rb").read()
    if data[:4] != b"\x7fELF" or data[4] != 1:
        sys.exit(f"{path}: not a 32-bit ELF file")
    shoff, = struct.unpack_from("<I", data, 0x20)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x2E)
    headers = [struct.unpack_from("<IIIIIIIIII", data, shoff + i * shentsize) for i in range(shnum)]
    strtab = headers[shstrndx]
    names = data[strtab[4]:strtab[4] + strtab[5]]
    sections = []
    for name, kind, flags, addr, offset, size, *_ in headers:
        label = names[name:names.index(b"\0", name)].decode()
        sections.append(dict(name=label, kind=kind, flags=flags, addr=addr, offset=offset, size=size))
    return data, sections


def inside(addr, region):
    return region[0] <= addr < region[0] + region[1]


def memory_use(sections):
    alloc = [s for s in sections if s["flags"] & 0x2 and s["size"]]
    flash = sum(s["size"] for s in alloc if inside(s["addr"], FLASH))
    data = sum(s["size"] for s in alloc if inside(s["addr"], RAM) and s["kind"] == 1)
    bss = sum(s["size"] for s in alloc if inside(s["addr"], RAM) and s["kind"] == 8
              and s["name"] != ".heap_and_stack")
    return flash + data, data, bss  # initialised data is stored in flash too


def symbols(nm, elf):
    out = subprocess.run([nm, "--defined-only", elf], check=True, capture_output=True, text=True).stdout
    by_name, by_addr = {}, {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) != 3:
            continue
        addr, kind, name = int(parts[0], 16), parts[1], parts[2]
        by_name[name] = addr
        if kind in "tTwW":
            by_addr.setdefault(addr & ~1, name)
    return by_name, by_addr


def disassemble(objdump, elf):
    """Per function: its own frame as the instructions show it, its direct
    callees and whether it calls through a register."""
    out = subprocess.run([objdump, "-d", "--no-show-raw-insn", elf], check=True, capture_output=True,
                         text=True).stdout
    funcs = {}
    current = None
    head = re.compile(r"^([0-9a-f]+) <(.+)>:$")
    insn = re.compile(r"^\s*([0-9a-f]+):\s+(\S+)\s*(.*)$")
    for line in out.splitlines():
        m = head.match(line)
        if m:
            current = dict(name=m.group(2), frame=0, calls=set(), indirect=False)
            funcs[m.group(2)] = current
            popped = set()
            continue
        m = insn.match(line)
        if not m or current is None:
            continue
        op, args = m.group(2), m.group(3)
        if op == "push":
            current["frame"] += 4 * len(args.split(","))
        elif op == "sub" and args.startswith("sp, #"):
            current["frame"] += int(args[5:].split()[0].rstrip(","), 0)
        elif op in ("bl", "b.w", "b.n", "b") and "<" in args:
            target = args[args.index("<") + 1:args.rindex(">")]
            if "+" not in target and target != current["name"] or op == "bl":
                current["calls"].add(target.split("+")[0])
        elif op == "blx":
            current["indirect"] = True
        elif op == "bx" and args.split()[0] != "lr" and args.split()[0] not in popped:
            current["indirect"] = True  # a jump through a pointer (a popped register is a return)
        if op == "pop":
            popped = {r.strip(" {}") for r in args.split("@")[0].split(",")}
    return funcs


def callgraph_frames(directory):
    """Frame sizes and dynamic-stack marks from the compiler's .ci files."""
    frames, dynamic = {}, set()
    node = re.compile(r'node: \{ title: "([^"]+)" label: "[^"]*\\n(\d+) bytes \(([a-z,]+)\)')
    for path in glob.glob(os.path.join(directory, "**", "*.ci"), recursive=True):
        for m in node.finditer(open(path, encoding="utf-8", errors="replace").read()):
            name = m.group(1).split(":")[-1]
            frames[name] = max(frames.get(name, 0), int(m.group(2)))
            if m.group(3) != "static":
                dynamic.add(name)
    return frames, dynamic


def matches(pattern, name):
    return fnmatch.fnmatchcase(name, pattern)


def indirect_targets(name, all_names):
    for pattern, targets in INDIRECT_TARGETS.items():
        if matches(pattern, name):
            found = set()
            for t in targets:
                found.update(n for n in all_names if matches(t, n))
            return found
    return None


def worst_stack(funcs, frames, roots):
    problems = []
    graph = {}
    for name, f in funcs.items():
        callees = {c for c in f["calls"] if c in funcs}
        if f["indirect"]:
            targets = indirect_targets(name, funcs)
            if targets is None:
                problems.append(f"indirect call in {name}: no known targets")
                targets = set()
            callees |= targets
        graph[name] = callees

    # Strongly connected components (Tarjan, iterative) for the recursions.
    index, low, on_stack, stack, comp = {}, {}, set(), [], {}
    counter = [0]
    for root in graph:
        if root in index:
            continue
        work = [(root, iter(sorted(graph[root])))]
        index[root] = low[root] = counter[0]
        counter[0] += 1
        stack.append(root)
        on_stack.add(root)
        while work:
            v, it = work[-1]
            advanced = False
            for w in it:
                if w not in index:
                    index[w] = low[w] = counter[0]
                    counter[0] += 1
                    stack.append(w)
                    on_stack.add(w)
                    work.append((w, iter(sorted(graph[w]))))
                    advanced = True
                    break
                if w in on_stack:
                    low[v] = min(low[v], index[w])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[v])
            if low[v] == index[v]:
                members = []
                while True:
                    w = stack.pop()
                    on_stack.discard(w)
                    members.append(w)
                    if w == v:
                        break
                for w in members:
                    comp[w] = v

    groups = collections.defaultdict(list)
    for name, c in comp.items():
        groups[c].append(name)
    repeat = {}
    for c, members in groups.items():
        recursive = len(members) > 1 or c in graph[c]
        if not recursive:
            repeat[c] = 1
            continue
        depth = max((RECURSION_DEPTH.get(m, 0) for m in members), default=0)
        if depth == 0:
            problems.append("recursion without a known depth: " + ", ".join(sorted(members)))
            depth = 1
        repeat[c] = depth

    memo = {}

    def frame(name):
        return frames.get(name, funcs[name]["frame"])

    def cost(c):
        # A component's members all on the path, `repeat` times, then its
        # deepest way out.
        if c in memo:
            return memo[c]
        members = groups[c]
        own = repeat[c] * sum(frame(m) for m in members)
        best, best_path = 0, []
        for m in members:
            for callee in graph[m]:
                if comp[callee] == c:
                    continue
                depth, path = cost(comp[callee])
                if depth > best:
                    best, best_path = depth, path
        memo[c] = (own + best, [max(members, key=frame)] + best_path)
        return memo[c]

    sys.setrecursionlimit(100000)
    results = {r: cost(comp[r]) for r in roots if r in comp}
    return results, problems


def vector_handlers(data, sections, by_addr):
    vec = next(s for s in sections if s["name"] == ".isr_vector")
    words = struct.unpack_from(f"<{vec['size'] // 4}I", data, vec["offset"])
    handlers = {}
    for position, word in enumerate(words[1:], start=1):
        name = by_addr.get(word & ~1)
        if name and name != "Default_Handler":
            handlers[position] = name
    return handlers


def demangle(names, nm):
    filt = nm.replace("-nm", "-c++filt")
    try:
        out = subprocess.run([filt], input="\n".join(names), check=True, capture_output=True, text=True).stdout
        return out.splitlines()
    except (OSError, subprocess.CalledProcessError):
        return names


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--elf", required=True)
    ap.add_argument("--nm", default="arm-none-eabi-nm")
    ap.add_argument("--objdump", default=None)
    ap.add_argument("--callgraph-dir", required=True)
    ap.add_argument("--linker-script", required=True)
    ap.add_argument("--flash-budget", type=int, required=True)
    ap.add_argument("--ram-budget", type=int, required=True)
    ap.add_argument("--heap-peak", type=int, required=True)
    args = ap.parse_args()
    objdump = args.objdump or args.nm.replace("-nm", "-objdump")
    global FLASH, RAM
    FLASH, RAM = memory_regions(args.linker_script)

    data, sections = elf_sections(args.elf)
    flash, data_bytes, bss = memory_use(sections)
    by_name, by_addr = symbols(args.nm, args.elf)
    funcs = disassemble(objdump, args.elf)
    frames, dynamic = callgraph_frames(args.callgraph_dir)
    handlers = vector_handlers(data, sections, by_addr)

    # Thread mode starts at the reset handler, which runs main.
    thread = "Reset_Handler"
    roots = [thread] + sorted(set(handlers.values()))
    results, problems = worst_stack(funcs, frames, roots)
    problems += [f"stack of {n} depends on its arguments (dynamic)" for n in sorted(dynamic) if n in funcs]
    if thread not in results:
        problems.append("no reset handler in the image")

    depth = lambda n: results.get(n, (0, []))[0] if n else 0
    systick = handlers.get(15)
    peripheral = [h for p, h in handlers.items() if p >= 16]
    p0 = max((depth(h) for h in peripheral), default=0)
    # Nesting, deepest first: SysTick over thread mode, one priority-0
    # handler over SysTick, HardFault over that, NMI over HardFault.
    levels = [depth(systick), p0, depth(handlers.get(3)), depth(handlers.get(2))]
    nested = sum(EXCEPTION_FRAME + d for d in levels)
    main_depth = depth(thread)
    stack = main_depth + nested

    static_ram = data_bytes + bss
    total_ram = static_ram + stack + args.heap_peak
    print(f"flash: {flash} bytes of {FLASH[1]} ({flash / 1024:.1f} KB; budget {args.flash_budget // 1024} KB)")
    print(f"RAM:   {static_ram} bytes static (data {data_bytes}, bss {bss}) of {RAM[1]}")
    print(f"stack: {stack} bytes worst case: thread mode {main_depth} + nested exceptions {nested}"
          f" (SysTick {levels[0]}, deepest priority-0 handler {p0}, HardFault {levels[2]}, NMI {levels[3]},"
          f" each with a {EXCEPTION_FRAME}-byte exception frame)")
    shown = lambda path: " > ".join(demangle(path, args.nm))
    print("  thread mode: " + shown(results.get(thread, (0, []))[1]))
    for h in sorted([h for h in peripheral + [systick] if h], key=lambda n: -depth(n))[:3]:
        if h in results:
            print(f"  {h} {depth(h)}: " + shown(results[h][1]))
    print(f"heap:  {args.heap_peak} bytes peak (one telemetry publish)")
    print(f"reserved by the linker script: stack {by_name.get('_estack', 0) - by_name.get('_stack_limit', 0)},"
          f" heap {by_name.get('_heap_reserved_end', 0) - by_name.get('_heap_start', 0)}")
    print(f"RAM budget: static {static_ram} + stack {stack} + heap {args.heap_peak} = {total_ram}"
          f" of {args.ram_budget}")
    print("indirect calls bounded by their known targets: " + ", ".join(demangle(
        sorted(n for n, f in funcs.items() if f["indirect"] and indirect_targets(n, funcs) is not None), args.nm)))
    known = [n for n in RECURSION_DEPTH if n in funcs]
    print("recursions bounded by their known depth: " + ", ".join(
        f"{n} x{RECURSION_DEPTH[m]}" for n, m in zip(demangle(known, args.nm), known)))
    sys.stdout.flush()

    failed = False
    for p in problems:
        print(f"error: stack not bounded: {p}", file=sys.stderr)
        failed = True
    reserved = by_name.get("_estack", 0) - by_name.get("_stack_limit", 0)
    if stack > reserved:
        print(f"error: worst-case stack {stack} bytes is over the linker script's stack reservation"
              f" of {reserved}", file=sys.stderr)
        failed = True
    if flash > args.flash_budget:
        print(f"error: flash {flash} bytes is over the budget of {args.flash_budget}", file=sys.stderr)
        failed = True
    if total_ram > args.ram_budget:
        print(f"error: RAM {total_ram} bytes is over the budget of {args.ram_budget}", file=sys.stderr)
        failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
