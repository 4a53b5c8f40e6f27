#!/usr/bin/env bash
# tarnwick-station.exe under Wine: N boards of the emulator on COM links, "Старт" pressed once every tile
# shows its board; with --question the close question stays open for 30 s of the run (answered "Продолжить").
# Prints each board's page gaps from the emulator's transcript, the updates' durations from the record and
# the station's peak memory (the Wine process's VmHWM).
#
# usage: bench/wine_station.sh [--boards N] [--question] [--windows BUILD] [--board PROGRAM] [--keep]
#   BUILD: the Windows build folder (default build-windows); PROGRAM: tarnwick-board (default
#   build/tools/tarnwick-board). Needs a display: DISPLAY set, or run it under tests/wine/with-xvfb.
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
boards=8 question=0 keep=0
windows=$here/build-windows board=$here/build/tools/tarnwick-board
while [ $# -gt 0 ]; do
    case $1 in
    --boards) boards=$2; shift ;;
    --question) question=1 ;;
    --windows) windows=$2; shift ;;
    --board) board=$2; shift ;;
    --keep) keep=1 ;;
    *) echo "usage: $0 [--boards N] [--question] [--windows BUILD] [--board PROGRAM] [--keep]" >&2; exit 64 ;;
    esac
    shift
done
[ -n "${DISPLAY:-}" ] || { echo "$0: no DISPLAY (run it under tests/wine/with-xvfb)" >&2; exit 69; }
run=$here/cmake/wine-run
export WINEPREFIX=$windows/wineprefix-bench
work=$(mktemp -d /tmp/tarnwick-wine-station.XXXXXX)
cd "$work" || exit 1
head -c 8192 /dev/urandom > fw.blc
touch -d '-1 min' fw.blc
"$board" --boards "$boards" --dump dump.bin --log board.log > board.out 2> board.err &
emulator=$!
for _ in $(seq 1 100); do [ "$(wc -l < board.out)" -ge "$boards" ] && break; sleep 0.2; done
"$run" "$windows/app/win32/tarnwick-station.exe" --version > /dev/null 2>&1 || true # makes the prefix
ini=$'[Record]\r\nFile=records.jsonl\r\n[Station]\r\nFirmware=fw.blc\r\n'
com=40 slot=1
while read -r pty; do
    ln -sf "$pty" "$WINEPREFIX/dosdevices/com$com"
    ini+="Slot$slot=COM$com"$'\r\n'
    com=$((com + 1)) slot=$((slot + 1))
done < board.out
last=COM$((com - 1))
printf '%s' "$ini" > Tarnwick.ini
"$run" "$windows/app/win32/tarnwick-station.exe" > station.out 2> station.err &
station=$!
(
    peak=0
    while kill -0 $station 2> /dev/null; do
        for p in $(pgrep -f "$windows/app/win32/tarnwick-station.exe"); do
            kb=$(awk '/VmHWM/ {print $2}' /proc/$p/status 2> /dev/null)
            [ -n "$kb" ] && [ "$kb" -gt "$peak" ] && peak=$kb
        done
        echo $peak > peak.kb.new && mv peak.kb.new peak.kb
        sleep 0.5
    done
) &
steps=(find "wait:$last | $last |  | ● Плата подключена" key:RETURN)
[ $question = 1 ] && steps+=("wait:Запись программы" close sleep:30000 answer:no)
steps+=("wait:Успешно: $boards" close exit:0)
"$run" "$windows/tests/station-driver.exe" "${steps[@]}" > driver.out 2>&1
driven=$?
# A driver that failed before its close leaves the station open: it is ended.
[ $driven = 0 ] || { sleep 5; pkill -f "$windows/app/win32/tarnwick-station.exe"; }
wait $station
kill $emulator 2> /dev/null
wait $emulator 2> /dev/null
# The COM links go with the boards: left, they would lead to terminals other programs get next.
for c in $(seq 40 $((com - 1))); do rm -f "$WINEPREFIX/dosdevices/com$c"; done
python3 - "$work" "$boards" "$question" << 'EOF'
import collections, json, re, sys
work, boards, question = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "1"
frames, left = collections.defaultdict(list), collections.defaultdict(int)
for line in open(work + "/board.log"):
    m = re.match(r"(\d+):\s+(\d+)\.(\d+) (\S+)(.*)", line)
    if not m or m.group(4) != "RX":
        continue
    board, ms = int(m.group(1)), int(m.group(2)) * 1000 + int(m.group(3))
    for byte in m.group(5).split():
        if left[board] > 0:
            left[board] -= 1
        elif int(byte, 16) == 0xB9:  # a page frame: the command and 68 bytes more
            frames[board].append(ms)
            left[board] = 68
worst, medians = [], []
for times in frames.values():
    gaps = sorted(b - a for a, b in zip(times, times[1:]))
    if gaps:
        worst.append(gaps[-1])
        medians.append(gaps[len(gaps) // 2])
records = [json.loads(line) for line in open(work + "/records.jsonl")] if frames else []
durations = sorted(r["duration_ms"] for r in records)
mid = lambda values: sorted(values)[len(values) // 2] if values else 0
print(f"{boards} boards{' with the close question open' if question else ''}: "
      f"{sum(r.get('result') == 'success' for r in records)} succeeded")
print(f"page gap: median {mid(medians)} ms; worst per board min {min(worst, default=0)}, "
      f"median {mid(worst)}, max {max(worst, default=0)} ms")
print(f"duration_ms: min {durations[0] if durations else 0}, median {mid(durations)}, "
      f"max {durations[-1] if durations else 0}")
try:
    print(f"peak memory {int(open(work + '/peak.kb').read()) / 1024:.1f} MiB (VmHWM)")
except (OSError, ValueError):
    print("peak memory not seen")
EOF
if [ $driven != 0 ] || [ $keep = 1 ]; then
    echo "work folder: $work (driver: $(tail -1 driver.out))"
else
    rm -rf "$work"
fi
exit $driven
