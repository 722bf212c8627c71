#!/usr/bin/env bash
# `make size`: the application alone (src/, azx/: not the platform) compiled as the module's
# Cortex-A7 runs it (Thumb-2, -Os, a section per function and object; the app_footprint objects of
# the ARM tree in BUILD), its flash and RAM per source file from `size -A`, and the whole beside the
# budget. Exit 1 when the application crosses the budget.
#   flash: .text* .rodata* .ARM.ex* (code, constants, unwind index) and .data* (the initial values
#          the loader copies out of flash)
#   RAM:   .data* .bss*, plus the stacks of the tasks the application creates and the heap it
#          asks for, both read from its source
set -euo pipefail
build=$1 jobs=$2
source_dir=$(cd "$(dirname "$0")/.." && pwd)
# The budget of the customer application on a module of this class (README.md, "The ARM build").
flash_budget_kib=${SIZE_FLASH_KIB:-512}
ram_budget_kib=${SIZE_RAM_KIB:-128}
size_tool=arm-linux-gnueabihf-size

cmake -S "$source_dir" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/arm-linux-gnueabihf.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRACKER_BENCH=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target app_footprint >/dev/null
objects=$build/CMakeFiles/app_footprint.dir

# The value of a macro of the application's headers, in bytes.
macro() {
  local v
  v=$(grep -hE "^#define $1 +[0-9]+" "$source_dir"/hdr/*.h "$source_dir"/azx/hdr/*.h | awk '{print $3}' | head -1)
  [[ -n "$v" ]] || { echo "size: no value for $1 in hdr/ or azx/hdr/" >&2; exit 1; }
  echo "$v"
}

printf '%-26s %9s %9s\n' "module" "flash" "RAM"
flash_total=0 ram_total=0
while IFS= read -r object; do
  name=${object#"$objects"/}
  name=${name%.o}
  # An object whose source is gone (moved or split since the tree was built) is not the
  # application's any more.
  [[ -f "$source_dir/$name" ]] || continue
  read -r flash ram < <("$size_tool" -A "$object" | awk '
    $1 ~ /^\.(text|rodata|ARM\.ex)/ { flash += $2 }
    $1 ~ /^\.data/ { flash += $2; ram += $2 }
    $1 ~ /^\.bss/ { ram += $2 }
    END { print flash + 0, ram + 0 }')
  printf '%-26s %9d %9d\n' "$name" "$flash" "$ram"
  flash_total=$((flash_total + flash)) ram_total=$((ram_total + ram))
done < <(find "$objects" -name '*.cpp.o' | sort)

# Tasks: azx_tasks_createTask(name, STACK, priority, MBOX, callback); each also has a queue of
# MBOX messages of three INT32 from the platform.
sources=("$source_dir"/src/*.cpp)
stacks=0
while IFS= read -r call; do
  stack_macro=$(sed -E 's/.*azx_tasks_createTask\([^,]*, *([A-Z0-9_]+).*/\1/' <<<"$call")
  task=$(sed -E 's/.*azx_tasks_createTask\(\(char\*\)"([^"]*)".*/\1/' <<<"$call")
  bytes=$(macro "$stack_macro")
  printf '%-26s %9s %9d\n' "stack $task" "" "$bytes"
  stacks=$((stacks + bytes))
done < <(grep -h "azx_tasks_createTask(" "${sources[@]}")
queues=0
while IFS= read -r mbox; do
  queues=$((queues + $(macro "$mbox") * 12))
done < <(grep -hA1 "azx_tasks_createTask(" "${sources[@]}" | grep -oE 'AZX_TASKS_MBOX_[A-Z]+')
# Heap: every malloc of the application, by a header macro or by a length the code bounds: the
# MQTT names are cut to a UINT8 length (at most 255 bytes and the terminator each).
heap=0
while IFS= read -r at; do
  file=${at%%:*}
  text=${at#*:*:}
  if [[ "$text" =~ malloc\(([A-Z_][A-Z0-9_]*)\) ]]; then
    heap=$((heap + $(macro "${BASH_REMATCH[1]}")))
  elif [[ "$file" == */mqtt.cpp && "$text" == *'malloc((size_t)length + 1)'* ]]; then
    heap=$((heap + 256 * $(grep -cE '^ *deriveName\(' "$file")))
  else
    echo "size: cannot bound the heap asked for at ${at%%:*}:$(cut -d: -f2 <<<"$at"): $text" >&2
    exit 1
  fi
done < <(grep -nE '\b(malloc|calloc|realloc|m2mb_os_malloc|m2mb_os_calloc)\(' "${sources[@]}" \
  "$source_dir"/azx/src/*.cpp | grep -v '^[^:]*:[0-9]*: *\(/\*\|\*\|//\)')
printf '%-26s %9s %9d\n' "task queues" "" "$queues"
printf '%-26s %9s %9d\n' "heap" "" "$heap"
ram_total=$((ram_total + stacks + queues + heap))

kib() { awk -v b="$1" 'BEGIN { printf "%.1f KiB", b / 1024 }'; }
printf '%-26s %9d %9d\n' "total" "$flash_total" "$ram_total"
echo "make size: flash $(kib "$flash_total") of $flash_budget_kib KiB, RAM $(kib "$ram_total") of" \
  "$ram_budget_kib KiB"
over=0
if ((flash_total > flash_budget_kib * 1024)); then
  echo "make size: flash over the budget by $(kib $((flash_total - flash_budget_kib * 1024)))" >&2
  over=1
fi
if ((ram_total > ram_budget_kib * 1024)); then
  echo "make size: RAM over the budget by $(kib $((ram_total - ram_budget_kib * 1024)))" >&2
  over=1
fi
exit $over
