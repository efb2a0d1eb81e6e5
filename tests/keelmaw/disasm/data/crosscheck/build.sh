#!/usr/bin/env bash
# Builds the cross-check fixtures into OUT: for each target the .text bytes
# (<name>.bin) and binutils' listing of them (<name>.lst), plus a manifest of
# "name arch" lines. Needs the compilers listed in scripts/packages/disasm.txt.
set -euo pipefail
src=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
out=$1
mkdir -p "$out"
: > "$out/manifest"

missing=()
for tool in gcc as objcopy objdump arm-linux-gnueabihf-gcc aarch64-linux-gnu-gcc mips-linux-gnu-gcc mipsel-linux-gnu-gcc; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "missing tools: ${missing[*]} (install scripts/packages/disasm.txt)" >&2
  exit 2
fi
lzo=/usr/share/lzo/minilzo
if [ ! -f "$lzo/minilzo.c" ]; then
  echo "missing $lzo/minilzo.c (install liblzo2-dev)" >&2
  exit 2
fi

common=(-ffreestanding -fno-asynchronous-unwind-tables -fno-ident -w -c)

# fixture NAME ARCH "OBJDUMP ARGS" COMMAND...: COMMAND writes $obj. Up to
# four fixtures are built at once; each marks its success with NAME.ok.
names=()
fixture() {
  local name=$1 arch=$2 dumpargs=$3
  shift 3
  names+=("$name")
  echo "$name $arch" >> "$out/manifest"
  (
    set -e
    obj="$out/$name.o"
    "$@" -o "$obj"
    # Each toolchain's own objcopy reads its own object files.
    copy=objcopy
    case $1 in *-gcc) copy=${1%gcc}objcopy ;; esac
    "$copy" -O binary -j .text "$obj" "$out/$name.bin"
    # shellcheck disable=SC2086
    objdump -D -z -b binary $dumpargs --insn-width=16 "$out/$name.bin" > "$out/$name.lst"
    touch "$out/$name.ok"
  ) &
  while [ "$(jobs -rp | wc -l)" -ge 4 ]; do wait -n || true; done
}

x64="-m i386:x86-64 -M intel"
x32="-m i386 -M intel"
arm="-m arm"
thumb="-m arm -M force-thumb"
a64="-m aarch64"
mipsbe="-m mips:isa32r2 -EB -M no-aliases"
mipsle="-m mips:isa32r2 -EL -M no-aliases"

for c in integer float; do
  for opt in O0 O2 Os; do
    fixture "x86_64-$c-$opt" x86_64 "$x64" gcc -"$opt" -mno-avx "${common[@]}" "$src/$c.c"
    fixture "x86-$c-$opt" x86 "$x32" gcc -m32 -"$opt" -mno-avx "${common[@]}" "$src/$c.c"
    fixture "arm-$c-$opt" arm "$arm" arm-linux-gnueabihf-gcc -marm -"$opt" "${common[@]}" "$src/$c.c"
    fixture "thumb-$c-$opt" thumb "$thumb" arm-linux-gnueabihf-gcc -mthumb -mcpu=cortex-m0 -mfloat-abi=soft -"$opt" "${common[@]}" "$src/$c.c"
    fixture "aarch64-$c-$opt" aarch64 "$a64" aarch64-linux-gnu-gcc -"$opt" "${common[@]}" "$src/$c.c"
    fixture "mips-$c-$opt" mips "$mipsbe" mips-linux-gnu-gcc -march=mips32r2 -"$opt" "${common[@]}" "$src/$c.c"
    fixture "mipsel-$c-$opt" mipsel "$mipsle" mipsel-linux-gnu-gcc -march=mips32r2 -"$opt" "${common[@]}" "$src/$c.c"
  done
  fixture "x86-$c-nopic" x86 "$x32" gcc -m32 -O2 -fno-pic -mno-avx "${common[@]}" "$src/$c.c"
  fixture "arm-$c-v5" arm "$arm" arm-linux-gnueabihf-gcc -marm -march=armv5te -mfloat-abi=soft -O2 "${common[@]}" "$src/$c.c"
  fixture "mips-$c-nopic" mips "$mipsbe" mips-linux-gnu-gcc -march=mips32 -mno-abicalls -fno-pic -O2 "${common[@]}" "$src/$c.c"
  # Thumb-2 (the toolchain's own ARMv7-A default) at every optimisation level.
  for opt in O0 O1 O2 O3; do
    fixture "thumb2-$c-$opt" thumb "$thumb" arm-linux-gnueabihf-gcc -mthumb -"$opt" "${common[@]}" "$src/$c.c"
  done
done

# A real library (LZO's single-file compressor) for every target at every
# optimisation level, without C library headers (the cross targets have none
# installed): a freestanding configuration and our own limits.h.
lzoflags=(-DLZO_CFG_FREESTANDING=1 -nostdinc -I"$src/include" -I"$lzo")
# lzofixture NAME ARCH "OBJDUMP ARGS" COMPILER [FLAGS...]
lzofixture() {
  local name=$1 arch=$2 dumpargs=$3 cc=$4
  shift 4
  for opt in O0 O1 O2 O3; do
    fixture "$name-minilzo-$opt" "$arch" "$dumpargs" "$cc" "$@" -"$opt" "${common[@]}" "${lzoflags[@]}" \
      -isystem "$("$cc" -print-file-name=include)" "$lzo/minilzo.c"
  done
}
lzofixture x86_64 x86_64 "$x64" gcc -mno-avx
lzofixture x86 x86 "$x32" gcc -m32 -mno-avx
lzofixture arm arm "$arm" arm-linux-gnueabihf-gcc -marm
lzofixture thumb2 thumb "$thumb" arm-linux-gnueabihf-gcc -mthumb
lzofixture aarch64 aarch64 "$a64" aarch64-linux-gnu-gcc
lzofixture mips mips "$mipsbe" mips-linux-gnu-gcc -march=mips32r2
lzofixture mipsel mipsel "$mipsle" mipsel-linux-gnu-gcc -march=mips32r2

fixture x86_64-asm x86_64 "$x64" as --64 "$src/x86_64.s"
fixture x86-asm x86 "$x32" as --32 "$src/x86_32.s"

wait
failed=0
for name in "${names[@]}"; do
  [ -f "$out/$name.ok" ] || { echo "fixture $name failed" >&2; failed=1; }
done
exit $failed
