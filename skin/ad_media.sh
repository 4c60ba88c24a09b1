#!/usr/bin/env bash
# Advertisement media made at build time with the distribution's ffmpeg
# (never downloaded, never kept in git).
#
# usage: ad_media.sh sample OUTDIR   the demo set: OUTDIR/kvlpro/AD/*.AVI, *.BMP
#        ad_media.sh test OUTDIR     clips with known colours and sizes for the
#                                    player's tests and the benchmark
set -euo pipefail
kind=$1
out=$2
ff=(ffmpeg -nostdin -hide_banner -loglevel error -y)

# clip NAME SIZE SECONDS VIDEO_SOURCE [AUDIO_ARGS...]: an AVI with MPEG-4 video
# at 25 pictures per second and, when audio arguments are given, MP2 sound.
clip() {
  local name=$1 size=$2 secs=$3 src=$4
  shift 4
  if (($#)); then
    "${ff[@]}" -f lavfi -i "$src=s=$size:r=25:d=$secs" "$@" -t "$secs" \
      -c:v mpeg4 -q:v 3 -pix_fmt yuv420p -c:a mp2 -b:a 128k "$name"
  else
    "${ff[@]}" -f lavfi -i "$src=s=$size:r=25:d=$secs" -an \
      -c:v mpeg4 -q:v 3 -pix_fmt yuv420p "$name"
  fi
}

# two_colours NAME SIZE SECONDS_EACH FIRST SECOND [AUDIO_ARGS...]: one colour,
# then the other.
two_colours() {
  local name=$1 size=$2 secs=$3 c1=$4 c2=$5
  shift 5
  local total
  total=$(awk -v s="$secs" 'BEGIN{print 2*s}')
  local audio=(-an) map=()
  if (($#)); then audio=("$@" -c:a mp2 -b:a 128k); map=(-map 2:a); fi
  "${ff[@]}" -f lavfi -i "color=c=$c1:s=$size:r=25:d=$secs" -f lavfi -i "color=c=$c2:s=$size:r=25:d=$secs" \
    ${1:+-f lavfi -i "sine=frequency=440:sample_rate=44100:duration=$total"} \
    -filter_complex "[0:v][1:v]concat=n=2:v=1:a=0,format=yuv420p[v]" -map "[v]" "${map[@]}" \
    -c:v mpeg4 -q:v 2 "${audio[@]}" "$name"
}

picture() {  # picture NAME SOURCE
  "${ff[@]}" -f lavfi -i "$2=s=480x272" -frames:v 1 -pix_fmt bgr24 "$1"
}

case "$kind" in
  sample)
    d=$out/kvlpro/AD
    mkdir -p "$d"
    clip "$d/AD_CLIP1.AVI" 480x272 8 testsrc2 -f lavfi -i "sine=frequency=660:sample_rate=44100:duration=8" -ac 2
    clip "$d/AD_CLIP2.AVI" 640x480 6 smptebars
    picture "$d/AD_PIC1.BMP" testsrc
    picture "$d/AD_PIC2.BMP" smptehdbars
    picture "$d/AD_PIC3.BMP" rgbtestsrc
    ;;
  test)
    mkdir -p "$out"
    # Red, then blue, with stereo sound at 44.1 kHz (the audio clock).
    two_colours "$out/RED_BLUE.AVI" 480x272 1.5 red blue -ac 2 -ar 44100
    # 4:3 without sound (the external clock; black borders left and right).
    two_colours "$out/GREEN_YELLOW_4x3.AVI" 640x480 1.2 green yellow
    # Mono 22.05 kHz sound: converted for the device.
    clip "$out/MONO22K.AVI" 320x240 1.5 testsrc -f lavfi -i "sine=frequency=440:sample_rate=22050:duration=1.5" -ac 1 -ar 22050
    # Wider than the overlay takes.
    clip "$out/WIDE.AVI" 2048x64 0.4 testsrc
    # Small clip the fuzz test cuts and corrupts.
    clip "$out/SHORT.AVI" 160x96 1 testsrc2 -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=1" -ac 2
    # Benchmark clips.
    clip "$out/BENCH_480x272.AVI" 480x272 10 testsrc2 -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=10" -ac 2
    clip "$out/BENCH_640x480.AVI" 640x480 10 testsrc2 -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=10" -ac 2
    ;;
  *) echo "usage: $0 sample|test OUTDIR" >&2; exit 2 ;;
esac
