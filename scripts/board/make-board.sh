#!/usr/bin/env bash
# Makes the emulated board's software from Debian armhf packages (no chroot,
# no binfmt: packages are fetched with apt-get download and unpacked with
# dpkg-deb -x):
#
#   scripts/board/make-board.sh [--armhf DIR] [--out DIR]
#
#   --armhf DIR   the armhf build whose program goes under /kvlpro (default
#                 build/armhf; its bin/NUVA-2900P and lib/*.so*)
#   --out DIR     where the board goes (default build/board):
#                   vmlinuz      the armmp kernel
#                   initrd/      the tree of the initramfs (busybox, the kernel's
#                                modules, the program's libraries and the runtime
#                                libraries they need, the board's init and the
#                                unit's start script)
#                   program/     the armhf NUVA-2900P
#                   usb.img      a USB stick image (MBR, one FAT partition)
#
# `nuva-run up --board` packs initrd/ into the initramfs and gives the board
# the root's kvlpro folder as its /kvlpro (the unit's flash), with the
# program from program/. Downloaded packages stay in OUT/debs.
set -euo pipefail
cd "$(dirname "$0")/../.."
here=$PWD
armhf=build/armhf
out=build/board
while (($#)); do
  case "$1" in
    --armhf) armhf=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    -h|--help) sed -n '2,20s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "make-board: unknown argument $1" >&2; exit 2 ;;
  esac
done
mkdir -p "$out"
out=$(cd "$out" && pwd)
armhf=$(cd "$armhf" 2>/dev/null && pwd || echo "$armhf")
debs=$out/debs
unpack=$out/unpacked
tree=$out/initrd
mkdir -p "$debs" "$unpack"

# Runtime packages of the program and its libraries; their dependencies
# follow. The kernel is the armmp flavour's current image.
ROOTS=(libc6 libstdc++6 libgcc-s1 libsdl1.2debian libsdl-ttf2.0-0 libsdl-image1.2 libsdl-mixer1.2
       libpng16-16 libts0 libarchive13 libavformat59 libavcodec59 libswscale6 libswresample4 libavutil57
       libmbedcrypto7 busybox-static)
kernel_pkg=$(apt-cache depends linux-image-armmp:armhf | sed -n 's/ *Depends: \(linux-image-[^:]*\).*/\1/p' | head -1)
if [ -z "$kernel_pkg" ]; then
  echo "make-board: apt knows no armhf kernel; run scripts/deps.sh board first" >&2
  exit 1
fi
args=()
for p in "${ROOTS[@]}"; do args+=("$p:armhf"); done
mapfile -t pkgs < <(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
                      --no-replaces --no-enhances "${args[@]}" | sed -n 's/^\([^ <][^:]*\):armhf$/\1/p' | sort -u)
pkgs+=("$kernel_pkg")
# Only what is not in the cache yet is fetched.
want=()
for p in "${pkgs[@]}"; do
  compgen -G "$debs/${p}_*_armhf.deb" >/dev/null || compgen -G "$debs/${p}_*_all.deb" >/dev/null || want+=("$p:armhf")
done
if ((${#want[@]})); then
  echo "make-board: fetching ${#want[@]} packages"
  (cd "$debs" && apt-get download -q "${want[@]}" 2>&1 | grep -v '^W: Download is performed unsandboxed' || true)
fi
for d in "$debs"/*.deb; do
  stamp=$unpack/.$(basename "$d")
  [ -e "$stamp" ] && continue
  dpkg-deb -x "$d" "$unpack"
  touch "$stamp"
done

rm -rf "$tree" "$out/program"
mkdir -p "$tree"/{bin,sbin,etc,dev,proc,sys,tmp,run,mnt/udisk,kvlpro,usr/lib,lib} "$out/program"
kver=$(basename "$(ls -d "$unpack"/lib/modules/*-armmp | sort -V | tail -1)")
cp "$unpack/boot/vmlinuz-$kver" "$out/vmlinuz"
cp "$unpack/bin/busybox" "$tree/bin/busybox"

# Kernel modules of the board's devices and what they need ("depends=" of
# each module's information section); busybox depmod makes modules.dep at boot.
moddir=$unpack/lib/modules/$kver
MODULES=(virtio_mmio virtio-gpu virtio_input evdev virtio_console xhci-pci usb-storage sd_mod vfat
         nls_cp437 nls_iso8859-1 nls_utf8 nls_ascii 9p 9pnet_virtio)
declare -A modpath=()
while read -r n f; do
  n=${n%.ko}
  modpath[$n]=$f
  modpath[${n//-/_}]=$f
done < <(find "$moddir/kernel" -name '*.ko' -printf '%f %p\n')
declare -A have=()
queue=("${MODULES[@]}")
while ((${#queue[@]})); do
  m=${queue[0]}; queue=("${queue[@]:1}")
  f=${modpath[$m]:-${modpath[${m//-/_}]:-}}
  if [ -z "$f" ]; then echo "make-board: module $m not in $kver" >&2; exit 1; fi
  [ -n "${have[$f]:-}" ] && continue
  have[$f]=1
  deps=$(tr '\0' '\n' <"$f" | sed -n 's/^depends=//p' | head -1)
  IFS=, read -ra more <<<"$deps"
  for d in "${more[@]}"; do [ -n "$d" ] && queue+=("$d"); done
done
for f in "${!have[@]}"; do
  rel=${f#"$unpack"/}
  mkdir -p "$tree/$(dirname "$rel")"
  cp "$f" "$tree/$rel"
done
cp "$moddir"/modules.order "$moddir"/modules.builtin "$tree/lib/modules/$kver/" 2>/dev/null || true
echo "$kver" >"$tree/etc/kernel-release"

# The program, its libraries and the runtime libraries they need (resolved
# through their ELF NEEDED entries against the unpacked packages).
libdirs=("$unpack/lib/arm-linux-gnueabihf" "$unpack/usr/lib/arm-linux-gnueabihf"
         "$unpack/usr/lib/arm-linux-gnueabihf/pulseaudio")
declare -A copied=()
need_queue=()
add_elf() { # file
  local n
  while IFS= read -r n; do need_queue+=("$n"); done < <(readelf -d "$1" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
}
elf_roots=()
program=""
if [ -x "$armhf/bin/NUVA-2900P" ]; then
  program=$armhf/bin/NUVA-2900P
  cp "$program" "$out/program/NUVA-2900P"
  elf_roots+=("$program")
  for l in "$armhf"/lib/lib*.so.*; do
    [ -e "$l" ] || continue
    cp -P "$l" "$tree/usr/lib/"
    [ -L "$l" ] || elf_roots+=("$l")
  done
else
  echo "make-board: no armhf program in $armhf/bin (scripts/build.sh armhf); the board boots without it" >&2
fi
# tslib's modules are loaded at run time (module_raw input, linear, ...).
for p in "$unpack"/usr/lib/arm-linux-gnueabihf/ts0/*.so; do
  [ -e "$p" ] || continue
  mkdir -p "$tree/usr/lib/arm-linux-gnueabihf/ts0"
  cp "$p" "$tree/usr/lib/arm-linux-gnueabihf/ts0/"
  elf_roots+=("$p")
done
for e in "${elf_roots[@]}"; do add_elf "$e"; done
mkdir -p "$tree/usr/lib/arm-linux-gnueabihf"
while ((${#need_queue[@]})); do
  n=${need_queue[0]}; need_queue=("${need_queue[@]:1}")
  [ -n "${copied[$n]:-}" ] && continue
  copied[$n]=1
  [ -e "$tree/usr/lib/$n" ] && continue  # one of the program's own libraries
  src=""
  for d in "${libdirs[@]}"; do [ -e "$d/$n" ] && { src=$d/$n; break; }; done
  if [ -z "$src" ]; then echo "make-board: no armhf library $n in the packages" >&2; exit 1; fi
  real=$(readlink -f "$src")
  cp "$real" "$tree/usr/lib/arm-linux-gnueabihf/$n"
  add_elf "$real"
done
cp "$(readlink -f "$unpack/lib/ld-linux-armhf.so.3")" "$tree/lib/ld-linux-armhf.so.3"
# iconv's EUC-KR converter (the POS line's text), loaded by glibc at run time.
g=usr/lib/arm-linux-gnueabihf/gconv
mkdir -p "$tree/$g"
cp -r "$unpack/$g/gconv-modules" "$unpack/$g/gconv-modules.d" "$unpack/$g/EUC-KR.so" "$unpack/$g/libKSC.so" "$tree/$g/"

# The board's own files: init, the unit's start script, tslib, calibration.
# The tablet reports 0..32767 on both axes: the calibration scales that to
# 480 x 272 (x = 480 * raw / 32768, y = 272 * raw / 32768).
b=$here/scripts/board
cp "$b/init" "$tree/init"
cp "$b/inittab" "$tree/etc/inittab"
cp "$b/board-control.sh" "$b/board-stop.sh" "$b/ts.conf" "$tree/etc/"
cp "$b/start.sh" "$b/install-journal.sh" "$tree/etc/"
echo "480 0 0 0 272 0 32768 480 272" >"$tree/etc/board-pointercal"
chmod 755 "$tree/init" "$tree/etc/board-control.sh" "$tree/etc/board-stop.sh" "$tree/etc/start.sh" "$tree/etc/install-journal.sh" "$tree/bin/busybox"

# The USB stick: an MBR with one FAT partition from 1 MiB (the kernel then
# shows it as sda1), the files of usb/ on it.
img=$out/usb.img
rm -f "$img"
truncate -s 16M "$img"
echo 'start=2048, type=c' | sfdisk -q "$img"
mkfs.vfat -F 16 -n NUVAUSB --offset 2048 "$img" $((15 * 1024)) >/dev/null
# A sample logo for the logo download: 480 x 272, 24 bits, one colour
# (red 200, green 30, blue 160), unless usb/ holds one already.
mkdir -p "$out/usb"
if [ ! -e "$out/usb/logo.bmp" ]; then
  python3 -c '
import struct, sys
w, h = 480, 272
pixels = bytes((160, 30, 200)) * (w * h)
head = b"BM" + struct.pack("<IHHI", 54 + len(pixels), 0, 0, 54)
info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
sys.stdout.buffer.write(head + info + pixels)' >"$out/usb/logo.bmp"
fi
if [ -d "$out/usb" ]; then
  for f in "$out"/usb/*; do [ -e "$f" ] && mcopy -s -i "$img@@1M" "$f" ::/; done
fi
echo "make-board: kernel $kver, initramfs tree $(du -sh "$tree" | cut -f1) in $tree, stick $img"
