#!/usr/bin/env bash
# --trace writes a VCD that sigrok's own protocol decoders read: the 1-Wire
# transactions of the probe, the modem's command lines and the SD card's
# commands, from one measurement cycle.
set -euo pipefail
sim="$1"; root="$2"
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
cd "$root"
"$sim" --cycles 1 --trace "$work/t.vcd" > "$work/run.log"
test ! -e "$work/t.vcd.body"

# Signals sampled at 100 MHz (enough for the 3 MHz SD clock); idle stretches
# longer than 2 ms are shortened.
vcd=(-I vcd:downsample=10:compress=200000 -i "$work/t.vcd")
sigrok-cli "${vcd[@]}" -P onewire_link:owr=onewire_PC0,onewire_network -A onewire_network > "$work/onewire.txt"
for dir in tx rx; do
  sigrok-cli "${vcd[@]}" -P uart:tx=modem_tx_PA9:rx=modem_rx_PA10:baudrate=115200:format=hex \
    -A uart=$dir-data > "$work/uart_$dir.txt"
done
sigrok-cli "${vcd[@]}" -P spi:clk=sd_sck_PB13:mosi=sd_mosi_PC3:miso=sd_miso_PC2:cs=sd_cs_PB12,sdcard_spi \
  -A sdcard_spi > "$work/sd.txt" 2> "$work/sd.err"  # the decoder's own noise
# The byte streams too: this sdcard_spi decoder stops after the first block read.
for dir in mosi miso; do
  sigrok-cli "${vcd[@]}" -P spi:clk=sd_sck_PB13:mosi=sd_mosi_PC3:miso=sd_miso_PC2:cs=sd_cs_PB12 \
    -B spi=$dir > "$work/$dir.bin"
done

python3 - "$work" <<'PY'
import re, sys
work = sys.argv[1]

# The file itself: 1 ns, time moving forward, only signals that change.
text = open(f"{work}/t.vcd", encoding="ascii").read()
assert "$timescale 1ns $end" in text
names = re.findall(r"\$var wire 1 \S+ (\S+) \$end", text)
for want in ["onewire_PC0", "sd_cs_PB12", "sd_sck_PB13", "sd_mosi_PC3", "sd_miso_PC2", "modem_tx_PA9",
             "modem_rx_PA10", "lcd_rs_PD2", "lcd_e_PC12", "lcd_d4_PB0", "lcd_d7_PB3"]:
    assert want in names, (want, names)
assert "wifi_tx_PA2" not in names, "the Wi-Fi line never moves in this run"
times = [int(t) for t in re.findall(r"^#(\d+)$", text, re.M)]
assert times == sorted(set(times)), "timestamps must increase"

# LCD: RS and the data nibble settle before every rising edge of E by the
# driver's own wait (a whole microsecond), not by call overhead (about
# 100 ns, none under link-time optimisation); the controller needs 60 ns
# (address set-up time, HD44780U bus timing).
ids = dict(re.findall(r"\$var wire 1 (\S+) (\S+) \$end", text))
watched = {i: n for i, n in ids.items() if n.startswith("lcd_")}
last_change, e_high, rises, worst = {}, False, 0, None
now = 0
for line in text.split("$enddefinitions $end", 1)[1].splitlines():
    if line.startswith("#"):
        now = int(line[1:])
    elif line[:1] in "01" and line[1:] in watched:
        name, level = watched[line[1:]], line[0] == "1"
        if name == "lcd_e_PC12":
            if level and not e_high:
                rises += 1
                others = [t for n, t in last_change.items() if n != "lcd_e_PC12"]
                setup = now - max(others) if others else None
                if setup is not None and (worst is None or setup < worst): worst = setup
            e_high = level
        last_change[name] = now
assert rises > 0 and worst is not None and worst >= 1000, (rises, worst)
print(f"LCD: {rises} enable pulses, address set-up at least {worst} ns")

# 1-Wire: reset and presence, Skip ROM + Convert T, then Skip ROM + Read
# Scratchpad with the nine scratchpad bytes (21.5 C at 12 bits) and their CRC.
ow = [l.split(": ", 1)[1] for l in open(f"{work}/onewire.txt").read().splitlines()]
def crc8(data):
    crc = 0
    for b in data:
        for _ in range(8):
            mix = (crc ^ b) & 1
            crc >>= 1
            if mix: crc ^= 0x8C
            b >>= 1
    return crc
scratch = [0x58, 0x01, 0x4B, 0x46, 0x7F, 0xFF, 0x0C, 0x10]
scratch.append(crc8(scratch))
convert = ["Reset/presence: true", "ROM command: 0xcc 'Skip ROM'", "Data: 0x44"]
read = ["Reset/presence: true", "ROM command: 0xcc 'Skip ROM'", "Data: 0xbe"] + [f"Data: 0x{b:02x}" for b in scratch]
def find(seq, sub, start=0):
    for i in range(start, len(seq) - len(sub) + 1):
        if seq[i:i + len(sub)] == sub: return i
    return -1
at = find(ow, convert)
assert at >= 0, ow[:20]
# Between them: the conversion polled by read slots (0 while busy).
assert find(ow, read, at + len(convert)) > at, ow

# The modem's command lines going out and its replies coming back.
def uart(direction):
    return bytes(int(l.split(": ")[1], 16) for l in open(f"{work}/uart_{direction}.txt").read().splitlines())
tx, rx = uart("tx").decode("latin-1"), uart("rx").decode("latin-1")
for command in ["ATI\r\n", "AT+CGSN\r\n", "AT+QGPS=1\r\n", 'AT+QMTOPEN=1,"mqtt.veltor-iot.net",8883',
                'AT+QMTCONN=1,"WIFI_IOT"', "AT+QMTPUBEX=1,"]:
    assert command in tx, command
for reply in ["RDY", "\r\nOK\r\n", "+QMTOPEN: 1,0", "+QMTCONN: 1,0,0", "+QMTPUBEX: 1,1,0"]:
    assert reply in rx, reply

# The SD card: reset, interface condition, initialisation and the first
# block read, as the sdcard_spi decoder shows them.
sd = open(f"{work}/sd.txt").read()
for command in ["CMD0 (GO_IDLE_STATE)", "CMD8 (SEND_IF_COND)", "CMD55 (APP_CMD)", "ACMD41 (SD_SEND_OP_COND)",
                "CMD58 (READ_OCR)", "CMD17 (READ_SINGLE_BLOCK)"]:
    assert f"Command: {command}" in sd, command
# Then every command frame in the decoded SPI bytes, data blocks skipped.
mosi, miso = open(f"{work}/mosi.bin", "rb").read(), open(f"{work}/miso.bin", "rb").read()
assert len(mosi) == len(miso) > 0
commands, i = [], 0
while i < len(mosi):
    if not 0x40 <= mosi[i] <= 0x7F:
        i += 1
        continue
    cmd = mosi[i] & 0x3F
    commands.append(cmd)
    i += 6
    while i < len(miso) and miso[i] & 0x80:  # R1 has bit 7 clear
        i += 1
    r1 = miso[i] if i < len(miso) else 0xFF
    i += 1
    if cmd in (8, 58):  # R7, R3: four bytes follow R1
        i += 4
    elif cmd in (17, 24) and r1 == 0:
        stream = miso if cmd == 17 else mosi
        while i < len(stream) and stream[i] != 0xFE:  # start block token
            i += 1
        i += 1 + 512 + 2
assert commands[:1] == [0], commands[:10]
assert commands.count(24) >= 1 and commands.count(17) >= 1, sorted(set(commands))
PY
# An unwritable trace path is a clear, non-zero failure before the run.
if "$sim" --cycles 1 --trace "$work/no/such/dir/t.vcd" > /dev/null 2> "$work/err"; then
  echo "an unwritable trace file must fail"; exit 1
fi
grep -q "cannot write" "$work/err"
