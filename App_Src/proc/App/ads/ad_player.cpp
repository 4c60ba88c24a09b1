// Video player of the advertisement show (see ad_player.h).
//
// Threads and who owns what:
// - the calling thread (the UI thread): the event loop, the overlays (made,
//   shown and freed only here), the refresh timing and the display;
// - "demux": opens the file and the decoders, reads packets into the audio
//   and video queues, notices the end of the file, closes the decoders and
//   pushes the quit event when it leaves;
// - "video": decodes video packets, converts each picture into a free slot
//   of the two-slot picture queue (asking the UI thread for an overlay of
//   the right size with event 24 first);
// - "refresh": pushes a refresh event (25) whenever none is pending;
// - SDL's audio thread: the callback decodes and resamples audio packets
//   and keeps the audio clock.
// Each queue has its lock and condition; abort wakes every waiter, so
// closing never waits on a thread that waits for data.
//
// Clocks: with an audio stream the audio clock is the master (what the
// device has taken, corrected at every callback and running with real time
// in between); without one an external clock starts at the first picture
// and runs with real time. A picture waits for its nominal delay (its
// presentation time minus the previous one's), skipped when the video is
// behind the master by more than max(delay, 10 ms) and doubled when ahead
// by that much (differences of 10 s and more are not corrected); a picture
// is dropped when the next one is also due already.
#include "ads/ad_player.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/time.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <SDL/SDL.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "host_display.h"
#include "platform.h"
#include "sys_thread.h"
#include "ui_button.h"
#include "ui_system.h"
#include "ui_window.h"

namespace {

// The show's stop flag (AD_PlayerSetStopFlag); null = only quit events end a playback.
std::atomic<std::atomic<int>*> g_stopFlag{nullptr};
bool StopRequested() {
    std::atomic<int>* f = g_stopFlag.load();
    return f != nullptr && f->load() != 0;
}

constexpr int kMaxQueueSize = 15 * 1024 * 1024;  // 0xF00000 bytes in the three queues together
constexpr int kMinFrames = 5;                    // packets per queue that are enough
constexpr int kPictureQueueSize = 2;
constexpr int kAudioBufferSamples = 10240;       // samples per audio device buffer
constexpr double kSyncThreshold = 0.01;          // seconds
constexpr double kNoSyncThreshold = 10.0;        // seconds
constexpr double kFrameTimerResync = 0.1;        // a frame timer this far behind starts again from now
constexpr int kRefreshStepMs = 5;
constexpr int kSwsFlags = SWS_BICUBIC;
constexpr double kDrainGraceSeconds = 3.0;
constexpr int kAudioPacketWaitMs = 50;

// The flush packet: its data is the text "FLUSH"; a decoder that takes it
// drops what it holds.
uint8_t g_flushData[] = "FLUSH";
AVPacket* g_flushPkt = nullptr;

// Each playback gets a serial number; an event of an earlier playback
// still in SDL's queue is recognised by it and ignored.
std::atomic<int> g_serial{0};
std::mutex g_statsLock;
AD_PlayerStats g_lastStats{};

double Now() { return static_cast<double>(av_gettime_relative()) / 1000000.0; }

// ---------------------------------------------------------------- packet queue

struct PacketQueue {
    std::deque<AVPacket*> packets;
    int size = 0;  // bytes of the queued packets (plus their records)
    bool abort = false;
    std::mutex lock;
    std::condition_variable cond;

    int Count() {
        std::lock_guard<std::mutex> g(lock);
        return static_cast<int>(packets.size());
    }
    int Bytes() {
        std::lock_guard<std::mutex> g(lock);
        return size;
    }
    // Takes the packet (freed by the queue when aborted or flushed).
    void Put(AVPacket* pkt) {
        {
            std::lock_guard<std::mutex> g(lock);
            if (abort) {
                if (pkt != g_flushPkt) av_packet_free(&pkt);
                return;
            }
            packets.push_back(pkt);
            size += pkt->size + static_cast<int>(sizeof(AVPacket));
        }
        cond.notify_one();
    }
    // 1 = got a packet, 0 = none within timeoutMs (< 0: wait as long as it
    // takes), -1 = aborted.
    int Get(AVPacket** out, int timeoutMs) {
        std::unique_lock<std::mutex> g(lock);
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            if (abort) return -1;
            if (!packets.empty()) {
                *out = packets.front();
                packets.pop_front();
                size -= (*out)->size + static_cast<int>(sizeof(AVPacket));
                return 1;
            }
            if (timeoutMs < 0) cond.wait(g);
            else if (cond.wait_until(g, until) == std::cv_status::timeout && packets.empty()) return abort ? -1 : 0;
        }
    }
    void Abort() {
        {
            std::lock_guard<std::mutex> g(lock);
            abort = true;
        }
        cond.notify_all();
    }
    void Flush() {
        std::lock_guard<std::mutex> g(lock);
        for (AVPacket* p : packets)
            if (p != g_flushPkt) av_packet_free(&p);
        packets.clear();
        size = 0;
    }
    ~PacketQueue() { Flush(); }
};

// ---------------------------------------------------------------- player state

struct VideoPicture {
    SDL_Overlay* bmp = nullptr;
    double pts = 0;           // presentation time, seconds
    int width = 0, height = 0;
    AVRational sar{0, 1};     // sample aspect ratio of the picture
    bool allocated = false;
};

struct AudioParams {
    int freq = 0;
    AVChannelLayout layout{};
    AVSampleFormat fmt = AV_SAMPLE_FMT_NONE;
    int bytesPerSec = 0;
};

struct VideoState {
    char filename[1024] = {};
    int serial = 0;
    bool soundOff = false;
    std::atomic<bool> abort{false};
    std::thread demuxThread, refreshThread, videoThread;
    AVFormatContext* ic = nullptr;
    std::atomic<bool> eof{false};
    std::atomic<bool> failed{false};  // the file could not be played at all

    // Video.
    int videoIndex = -1;
    AVStream* videoSt = nullptr;
    AVCodecContext* videoCtx = nullptr;
    PacketQueue videoq;
    std::atomic<bool> videoFinished{false};  // the decoder gave its last picture
    double videoClock = 0;                   // pts of the last decoded picture + its duration (video thread)
    SwsContext* swsCtx = nullptr;
    VideoPicture pictq[kPictureQueueSize];
    int pictqSize = 0, pictqRindex = 0, pictqWindex = 0;
    std::mutex pictqLock;
    std::condition_variable pictqCond;
    std::atomic<bool> refreshPending{false};

    // Display timing (UI thread).
    double frameTimer = 0;
    double frameLastPts = 0;
    double frameLastDelay = 0.04;
    bool timerStarted = false;
    double videoCurrentPts = 0;      // pts of the picture on screen
    double videoCurrentPtsTime = 0;  // when it went up
    double extClockBase = 0, extClockTime = 0;
    bool extClockStarted = false;
    SDL_Rect lastRect{0, 0, 0, 0};

    // Audio.
    int audioIndex = -1;
    AVStream* audioSt = nullptr;
    AVCodecContext* audioCtx = nullptr;
    PacketQueue audioq;
    std::atomic<bool> audioOpen{false};  // read by the UI thread for the master clock
    AudioParams audioSrc, audioTgt;
    bool audioSrcKnown = false;  // audioSrc describes the frames being converted
    SwrContext* swrCtx = nullptr;
    AVFrame* audioFrame = nullptr;
    bool audioNeedPacket = true;
    uint8_t* audioBuf1 = nullptr;
    unsigned audioBuf1Size = 0;
    const uint8_t* audioBuf = nullptr;
    int audioBufSize = 0;
    int audioBufIndex = 0;
    int audioHwBufSize = 0;
    double audioClock = 0;  // end of the decoded data (audio thread)
    std::mutex clockLock;   // the master audio clock below
    double audioClockPts = 0, audioClockTime = 0;
    bool audioClockSet = false;
    uint8_t silence[1024] = {};

    // Subtitles are not drawn on the unit; the stream is only noted.
    int subtitleIndex = -1;

    // Statistics.
    int framesShown = 0, framesDropped = 0;
};

void PushEvent(int type, VideoState* is) {
    SDL_Event ev;
    std::memset(&ev, 0, sizeof ev);
    ev.type = static_cast<Uint8>(type);
    ev.user.code = 0;  // never UI_USEREVENT_RUN, which shares type 24
    ev.user.data1 = is;
    ev.user.data2 = reinterpret_cast<void*>(static_cast<intptr_t>(is != nullptr ? is->serial : 0));
    SDL_PushEvent(&ev);
}

// ---------------------------------------------------------------- clocks

double AudioClock(VideoState* is) {
    std::lock_guard<std::mutex> g(is->clockLock);
    if (!is->audioClockSet) return NAN;
    return is->audioClockPts + (Now() - is->audioClockTime);
}

double VideoClock(VideoState* is) { return is->videoCurrentPts + (Now() - is->videoCurrentPtsTime); }

double ExternalClock(VideoState* is) {
    if (!is->extClockStarted) return NAN;
    return is->extClockBase + (Now() - is->extClockTime);
}

double MasterClock(VideoState* is) { return is->audioOpen ? AudioClock(is) : ExternalClock(is); }

// ---------------------------------------------------------------- audio

void FreeAudioParams(AudioParams* p) { av_channel_layout_uninit(&p->layout); }

// Decodes the next piece of audio into is->audioBuf; its size in bytes, or
// -1 when no audio is at hand.
int AudioDecodeFrame(VideoState* is) {
    for (;;) {
        if (!is->audioNeedPacket) {
            const int ret = avcodec_receive_frame(is->audioCtx, is->audioFrame);
            if (ret == AVERROR(EAGAIN)) {
                is->audioNeedPacket = true;
            } else if (ret < 0) {
                is->audioNeedPacket = true;
                if (ret == AVERROR_EOF) avcodec_flush_buffers(is->audioCtx);
                return -1;
            } else {
                AVFrame* f = is->audioFrame;
                const AVSampleFormat fmt = static_cast<AVSampleFormat>(f->format);
                if (f->sample_rate <= 0 || f->ch_layout.nb_channels <= 0 || f->nb_samples <= 0 ||
                    av_get_bytes_per_sample(fmt) <= 0) {
                    av_frame_unref(f);
                    continue;
                }
                if (!is->audioSrcKnown || fmt != is->audioSrc.fmt || f->sample_rate != is->audioSrc.freq ||
                    av_channel_layout_compare(&f->ch_layout, &is->audioSrc.layout) != 0) {
                    const bool same = fmt == is->audioTgt.fmt && f->sample_rate == is->audioTgt.freq &&
                                      av_channel_layout_compare(&f->ch_layout, &is->audioTgt.layout) == 0;
                    swr_free(&is->swrCtx);
                    if (!same) {
                        int rc = swr_alloc_set_opts2(&is->swrCtx, &is->audioTgt.layout, is->audioTgt.fmt,
                                                     is->audioTgt.freq, &f->ch_layout, fmt, f->sample_rate, 0,
                                                     nullptr);
                        if (rc < 0 || swr_init(is->swrCtx) < 0) {
                            char from[64] = "", to[64] = "";
                            av_channel_layout_describe(&f->ch_layout, from, sizeof from);
                            av_channel_layout_describe(&is->audioTgt.layout, to, sizeof to);
                            std::printf("Cannot create sample rate converter for conversion of %d Hz %s %d "
                                        "channels to %d Hz %s %d channels!\n",
                                        f->sample_rate, av_get_sample_fmt_name(fmt), f->ch_layout.nb_channels,
                                        is->audioTgt.freq, av_get_sample_fmt_name(is->audioTgt.fmt),
                                        is->audioTgt.layout.nb_channels);
                            swr_free(&is->swrCtx);
                            av_frame_unref(f);
                            return -1;
                        }
                    }
                    av_channel_layout_uninit(&is->audioSrc.layout);
                    av_channel_layout_copy(&is->audioSrc.layout, &f->ch_layout);
                    is->audioSrc.freq = f->sample_rate;
                    is->audioSrc.fmt = fmt;
                    is->audioSrcKnown = true;
                }
                int dataSize;
                if (is->swrCtx != nullptr) {
                    const int outCount = static_cast<int>(
                        av_rescale_rnd(swr_get_delay(is->swrCtx, f->sample_rate) + f->nb_samples,
                                       is->audioTgt.freq, f->sample_rate, AV_ROUND_UP) + 256);
                    const int outSize = av_samples_get_buffer_size(nullptr, is->audioTgt.layout.nb_channels, outCount,
                                                                   is->audioTgt.fmt, 0);
                    if (outSize < 0) {
                        av_frame_unref(f);
                        return -1;
                    }
                    av_fast_malloc(&is->audioBuf1, &is->audioBuf1Size, static_cast<size_t>(outSize));
                    if (is->audioBuf1 == nullptr) {
                        av_frame_unref(f);
                        return -1;
                    }
                    uint8_t* out[1] = {is->audioBuf1};
                    const int n = swr_convert(is->swrCtx, out, outCount,
                                              const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
                    if (n < 0) {
                        av_frame_unref(f);
                        return -1;
                    }
                    is->audioBuf = is->audioBuf1;
                    dataSize = n * is->audioTgt.layout.nb_channels * av_get_bytes_per_sample(is->audioTgt.fmt);
                } else {
                    is->audioBuf = f->data[0];
                    dataSize = av_samples_get_buffer_size(nullptr, f->ch_layout.nb_channels, f->nb_samples, fmt, 1);
                    // The frame's buffer is used until the next decode; keep a copy.
                    av_fast_malloc(&is->audioBuf1, &is->audioBuf1Size, static_cast<size_t>(dataSize > 0 ? dataSize : 1));
                    if (is->audioBuf1 == nullptr || dataSize <= 0) {
                        av_frame_unref(f);
                        return -1;
                    }
                    std::memcpy(is->audioBuf1, f->data[0], static_cast<size_t>(dataSize));
                    is->audioBuf = is->audioBuf1;
                }
                // The audio clock: the end of this piece.
                if (f->pts != AV_NOPTS_VALUE)
                    is->audioClock = static_cast<double>(f->pts) * av_q2d(is->audioSt->time_base) +
                                     static_cast<double>(f->nb_samples) / f->sample_rate;
                else
                    is->audioClock += static_cast<double>(f->nb_samples) / f->sample_rate;
                av_frame_unref(f);
                return dataSize;
            }
        }
        // The demuxer refills the queue within its 10 ms step; wait that
        // long rather than play a gap of silence (none once the file ended).
        AVPacket* pkt = nullptr;
        if (is->audioq.Get(&pkt, is->eof.load() ? 0 : kAudioPacketWaitMs) <= 0) return -1;
        if (pkt == g_flushPkt) {
            avcodec_flush_buffers(is->audioCtx);
            continue;
        }
        const int ret = avcodec_send_packet(is->audioCtx, pkt);
        av_packet_free(&pkt);
        if (ret < 0 && ret != AVERROR(EAGAIN)) continue;  // a broken packet: try the next one
        is->audioNeedPacket = false;
    }
}

void AudioCallback(void* opaque, Uint8* stream, int len) {
    VideoState* is = static_cast<VideoState*>(opaque);
    const double callbackTime = Now();
    while (len > 0) {
        if (is->audioBufIndex >= is->audioBufSize) {
            const int size = is->abort.load() ? -1 : AudioDecodeFrame(is);
            if (size < 0) {
                // Nothing decoded: silence, and the clock runs on with it so
                // the pictures do not wait for sound that is not there.
                is->audioBuf = is->silence;
                is->audioBufSize = static_cast<int>(sizeof is->silence);
                if (is->audioTgt.bytesPerSec > 0)
                    is->audioClock += static_cast<double>(is->audioBufSize) / is->audioTgt.bytesPerSec;
            } else {
                is->audioBufSize = size;
            }
            is->audioBufIndex = 0;
        }
        int n = is->audioBufSize - is->audioBufIndex;
        if (n > len) n = len;
        std::memcpy(stream, is->audioBuf + is->audioBufIndex, static_cast<size_t>(n));
        len -= n;
        stream += n;
        is->audioBufIndex += n;
    }
    if (is->audioTgt.bytesPerSec > 0) {
        const int writeBufSize = is->audioBufSize - is->audioBufIndex;
        std::lock_guard<std::mutex> g(is->clockLock);
        // What is heard now: the decoded end minus what the device still
        // holds (two buffers) and what is left of ours.
        is->audioClockPts = is->audioClock - static_cast<double>(2 * is->audioHwBufSize + writeBufSize) /
                                                 is->audioTgt.bytesPerSec;
        is->audioClockTime = callbackTime;
        is->audioClockSet = true;
    }
}

// Opens the audio device for the decoder's rate and layout. Returns the
// device buffer size in bytes, or -1.
int AudioOpen(VideoState* is, const AVChannelLayout* wantedLayout, int wantedRate) {
    const int channels = wantedLayout->nb_channels;
    if (wantedRate <= 0 || channels <= 0) {
        std::printf("Invalid sample rate or channel count!\n");
        return -1;
    }
    SDL_AudioSpec wanted, spec;
    std::memset(&wanted, 0, sizeof wanted);
    std::memset(&spec, 0, sizeof spec);
    wanted.freq = wantedRate;
    wanted.format = AUDIO_S16SYS;
    wanted.channels = static_cast<Uint8>(channels > 255 ? 255 : channels);
    wanted.silence = 0;
    wanted.samples = kAudioBufferSamples;
    wanted.callback = AudioCallback;
    wanted.userdata = is;
    if (SDL_OpenAudio(&wanted, &spec) < 0) {
        std::printf("SDL_OpenAudio: %s\n", SDL_GetError());
        return -1;
    }
    if (spec.format != AUDIO_S16SYS) {
        std::printf("SDL advised audio format %d is not supported!\n", spec.format);
        SDL_CloseAudio();
        return -1;
    }
    av_channel_layout_uninit(&is->audioTgt.layout);
    if (spec.channels != channels) {
        av_channel_layout_default(&is->audioTgt.layout, spec.channels);
        if (is->audioTgt.layout.order != AV_CHANNEL_ORDER_NATIVE) {
            std::printf("SDL advised channel count %d is not supported!\n", spec.channels);
            SDL_CloseAudio();
            return -1;
        }
    } else if (av_channel_layout_copy(&is->audioTgt.layout, wantedLayout) < 0) {
        SDL_CloseAudio();
        return -1;
    }
    is->audioTgt.fmt = AV_SAMPLE_FMT_S16;
    is->audioTgt.freq = spec.freq;
    is->audioTgt.bytesPerSec = spec.freq * spec.channels * 2;
    return static_cast<int>(spec.size);
}

// ---------------------------------------------------------------- video decoding

// Puts a decoded picture into the next free slot; -1 when the player ends.
int QueuePicture(VideoState* is, AVFrame* frame, double pts) {
    VideoPicture* vp;
    {
        std::unique_lock<std::mutex> g(is->pictqLock);
        is->pictqCond.wait(g, [is] { return is->pictqSize < kPictureQueueSize || is->abort.load(); });
        if (is->abort.load()) return -1;
        vp = &is->pictq[is->pictqWindex];
        if (vp->bmp == nullptr || vp->width != frame->width || vp->height != frame->height) {
            // The overlay is made on the UI thread.
            vp->allocated = false;
            vp->width = frame->width;
            vp->height = frame->height;
            PushEvent(AD_EVENT_ALLOC, is);
            is->pictqCond.wait(g, [is, vp] { return vp->allocated || is->abort.load(); });
            if (is->abort.load()) return -1;
            if (vp->bmp == nullptr) return -1;  // the overlay could not be made: the UI thread ends playback
        }
    }
    is->swsCtx = sws_getCachedContext(is->swsCtx, frame->width, frame->height,
                                      static_cast<AVPixelFormat>(frame->format), frame->width, frame->height,
                                      AV_PIX_FMT_YUV420P, kSwsFlags, nullptr, nullptr, nullptr);
    if (is->swsCtx == nullptr) {
        std::printf("AD: cannot convert the picture of %s\n", is->filename);
        return 0;  // skip this picture
    }
    SDL_LockYUVOverlay(vp->bmp);
    // YV12 keeps V before U.
    uint8_t* dst[4] = {vp->bmp->pixels[0], vp->bmp->pixels[2], vp->bmp->pixels[1], nullptr};
    int dstStride[4] = {vp->bmp->pitches[0], vp->bmp->pitches[2], vp->bmp->pitches[1], 0};
    sws_scale(is->swsCtx, frame->data, frame->linesize, 0, frame->height, dst, dstStride);
    SDL_UnlockYUVOverlay(vp->bmp);
    vp->pts = pts;
    vp->sar = frame->sample_aspect_ratio;
    {
        std::lock_guard<std::mutex> g(is->pictqLock);
        if (++is->pictqWindex == kPictureQueueSize) is->pictqWindex = 0;
        ++is->pictqSize;
    }
    return 0;
}

void VideoThread(VideoState* is) {
    AVFrame* frame = av_frame_alloc();
    if (frame == nullptr) return;
    const double tb = av_q2d(is->videoSt->time_base);
    AVRational rate = av_guess_frame_rate(is->ic, is->videoSt, nullptr);
    const double frameDuration = rate.num > 0 && rate.den > 0 ? av_q2d(av_inv_q(rate)) : 0.04;
    bool done = false;
    while (!done && !is->abort.load()) {
        AVPacket* pkt = nullptr;
        if (is->videoq.Get(&pkt, -1) < 0) break;
        if (pkt == g_flushPkt) {
            avcodec_flush_buffers(is->videoCtx);
            continue;
        }
        const bool drain = pkt->data == nullptr && pkt->size == 0;
        int ret = avcodec_send_packet(is->videoCtx, drain ? nullptr : pkt);
        av_packet_free(&pkt);
        if (ret < 0 && ret != AVERROR(EAGAIN) && !drain) continue;  // a broken packet
        for (;;) {
            ret = avcodec_receive_frame(is->videoCtx, frame);
            if (ret < 0) break;
            // Presentation time: the packet's, else the decoder's guess,
            // else the running clock.
            double pts;
            int64_t ts = frame->pts != AV_NOPTS_VALUE ? frame->pts : frame->best_effort_timestamp;
            if (ts != AV_NOPTS_VALUE) {
                pts = static_cast<double>(ts) * tb;
                is->videoClock = pts;
            } else {
                pts = is->videoClock;
            }
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(57, 30, 100)
            const int64_t dur = frame->duration;
#else
            const int64_t dur = frame->pkt_duration;
#endif
            double delay = dur > 0 ? static_cast<double>(dur) * tb : frameDuration;
            delay += frame->repeat_pict * (delay * 0.5);
            is->videoClock += delay;
            const bool stop = frame->width > 0 && frame->height > 0 && QueuePicture(is, frame, pts) < 0;
            av_frame_unref(frame);
            if (stop) {  // closing, or no overlay for this size
                done = true;
                break;
            }
        }
        if (ret == AVERROR_EOF) {
            is->videoFinished = true;
            avcodec_flush_buffers(is->videoCtx);
        }
    }
    av_frame_free(&frame);
}

// ---------------------------------------------------------------- demuxing

int DecodeInterrupt(void* opaque) { return static_cast<VideoState*>(opaque)->abort.load() ? 1 : 0; }

int StreamComponentOpen(VideoState* is, int index) {
    AVStream* st = is->ic->streams[index];
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (codec == nullptr) {
        std::printf("AD: %s: no decoder for stream %d (%s)\n", is->filename, index,
                    avcodec_get_name(st->codecpar->codec_id));
        return -1;
    }
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    if (ctx == nullptr) return -1;
    if (avcodec_parameters_to_context(ctx, st->codecpar) < 0) {
        avcodec_free_context(&ctx);
        return -1;
    }
    ctx->pkt_timebase = st->time_base;
    AVDictionary* opts = nullptr;
    // Two channels are enough for the unit's speaker.
    if (ctx->codec_type == AVMEDIA_TYPE_AUDIO) av_dict_set(&opts, "downmix", "stereo", 0);
    av_dict_set(&opts, "threads", "1", 0);
    const int rc = avcodec_open2(ctx, codec, &opts);
    av_dict_free(&opts);
    if (rc < 0) {
        std::printf("AD: %s: cannot open the decoder of stream %d\n", is->filename, index);
        avcodec_free_context(&ctx);
        return -1;
    }
    st->discard = AVDISCARD_DEFAULT;
    if (ctx->codec_type == AVMEDIA_TYPE_AUDIO) {
        AVChannelLayout layout{};
        if (ctx->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || ctx->ch_layout.nb_channels <= 0)
            av_channel_layout_default(&layout, ctx->ch_layout.nb_channels);
        else
            av_channel_layout_copy(&layout, &ctx->ch_layout);
        is->audioCtx = ctx;
        is->audioSt = st;
        is->audioIndex = index;
        is->audioFrame = av_frame_alloc();
        const int hw = is->audioFrame != nullptr ? AudioOpen(is, &layout, ctx->sample_rate) : -1;
        av_channel_layout_uninit(&layout);
        if (hw < 0) {
            av_frame_free(&is->audioFrame);
            avcodec_free_context(&is->audioCtx);
            is->audioSt = nullptr;
            is->audioIndex = -1;
            return -1;
        }
        is->audioHwBufSize = hw;
        is->audioSrcKnown = false;
        is->audioBufSize = is->audioBufIndex = 0;
        is->audioq.Put(g_flushPkt);
        is->audioOpen = true;
        SDL_PauseAudio(0);
    } else {
        is->videoCtx = ctx;
        is->videoSt = st;
        is->videoIndex = index;
        is->videoq.Put(g_flushPkt);
        is->videoThread = std::thread(VideoThread, is);
    }
    return 0;
}

void StreamComponentsClose(VideoState* is) {
    if (is->audioOpen) {
        is->audioq.Abort();
        SDL_CloseAudio();  // waits for the callback to return
        is->audioOpen = false;
    }
    swr_free(&is->swrCtx);
    av_freep(&is->audioBuf1);
    is->audioBuf1Size = 0;
    av_frame_free(&is->audioFrame);
    avcodec_free_context(&is->audioCtx);
    is->videoq.Abort();
    {
        std::lock_guard<std::mutex> g(is->pictqLock);
    }
    is->pictqCond.notify_all();
    if (is->videoThread.joinable()) is->videoThread.join();
    avcodec_free_context(&is->videoCtx);
}

void RefreshThread(VideoState* is) {
    while (!is->abort.load()) {
        if (!is->refreshPending.exchange(true)) PushEvent(AD_EVENT_REFRESH, is);
        SDL_Delay(kRefreshStepMs);
    }
}

bool QueuesDrained(VideoState* is, bool graceOver) {
    if (is->audioq.Bytes() + is->videoq.Bytes() != 0) return false;
    if (is->videoSt != nullptr && !is->videoFinished.load() && !graceOver) return false;
    std::lock_guard<std::mutex> g(is->pictqLock);
    return is->pictqSize == 0;
}

void DemuxThread(VideoState* is) {
    AVPacket* pkt = nullptr;
    bool eofPushed = false;
    double eofTime = 0;
    int err;
    is->ic = avformat_alloc_context();
    if (is->ic == nullptr) goto fail;
    is->ic->interrupt_callback.callback = DecodeInterrupt;
    is->ic->interrupt_callback.opaque = is;
    // Only the AVI demuxer reads advertisement files: whatever else a file
    // with "AVI" in its name holds is refused, not guessed at.
    err = avformat_open_input(&is->ic, is->filename, av_find_input_format("avi"), nullptr);
    if (err < 0) {
        char msg[128];
        av_strerror(err, msg, sizeof msg);
        std::printf("AD: %s: not a playable AVI file: %s\n", is->filename, msg);
        goto fail;
    }
    if (avformat_find_stream_info(is->ic, nullptr) < 0) {
        std::printf("AD: %s: could not find codec parameters\n", is->filename);
        goto fail;
    }
    for (unsigned i = 0; i < is->ic->nb_streams; ++i) is->ic->streams[i]->discard = AVDISCARD_ALL;
    {
        const int video = av_find_best_stream(is->ic, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        const int audio =
            is->soundOff ? -1 : av_find_best_stream(is->ic, AVMEDIA_TYPE_AUDIO, -1, video, nullptr, 0);
        is->subtitleIndex = av_find_best_stream(is->ic, AVMEDIA_TYPE_SUBTITLE, -1, audio >= 0 ? audio : video,
                                                nullptr, 0);
        std::printf("AD: %s: %s, %.1f s, video stream %d, audio stream %d%s\n", is->filename,
                    is->ic->iformat != nullptr ? is->ic->iformat->name : "?",
                    is->ic->duration > 0 ? static_cast<double>(is->ic->duration) / AV_TIME_BASE : 0.0,
                    video < 0 ? -1 : video, audio < 0 ? -1 : audio, is->soundOff ? " (sound off)" : "");
        if (audio >= 0) StreamComponentOpen(is, audio);  // without sound the video still plays
        if (video < 0 || StreamComponentOpen(is, video) < 0) {
            std::printf("AD: %s: no video to show\n", is->filename);
            goto fail;
        }
    }
    is->refreshThread = std::thread(RefreshThread, is);

    while (!is->abort.load()) {
        const bool full = is->audioq.Bytes() + is->videoq.Bytes() > kMaxQueueSize;
        const bool enough = (is->audioq.Count() > kMinFrames || is->audioSt == nullptr) &&
                            (is->videoq.Count() > kMinFrames || is->videoSt == nullptr);
        if (full || enough) {
            SDL_Delay(10);
            continue;
        }
        if (is->eof.load()) {
            if (!eofPushed) {
                // An empty packet makes the decoder give its last pictures.
                AVPacket* empty = av_packet_alloc();
                if (empty != nullptr) is->videoq.Put(empty);
                eofPushed = true;
                eofTime = Now();
            }
            // The end of the file; a decoder that never reports its end
            // (a broken stream) is given a few seconds.
            if (QueuesDrained(is, Now() - eofTime > kDrainGraceSeconds)) break;
            SDL_Delay(10);
            continue;
        }
        pkt = av_packet_alloc();
        if (pkt == nullptr) break;
        if (av_read_frame(is->ic, pkt) < 0) {
            // End of the file or a read error: play what was read.
            av_packet_free(&pkt);
            is->eof = true;
            continue;
        }
        if (pkt->stream_index == is->audioIndex && is->audioOpen) is->audioq.Put(pkt);
        else if (pkt->stream_index == is->videoIndex) is->videoq.Put(pkt);
        else av_packet_free(&pkt);
    }
    goto done;
fail:
    is->failed = true;
done:
    StreamComponentsClose(is);
    if (is->ic != nullptr) avformat_close_input(&is->ic);
    PushEvent(AD_EVENT_QUIT, is);
}

// ---------------------------------------------------------------- UI thread side

// Makes the overlay of the write slot at the stream's size (event 24).
void AllocPicture(VideoState* is) {
    SDL_Surface* screen = g_UISystem.screen;
    std::unique_lock<std::mutex> g(is->pictqLock);
    VideoPicture* vp = &is->pictq[is->pictqWindex];
    if (vp->bmp != nullptr) SDL_FreeYUVOverlay(vp->bmp);
    vp->bmp = nullptr;
    const bool fits = vp->width > 0 && vp->height > 0 && vp->width <= AD_OVERLAY_MAX_W &&
                      vp->height <= AD_OVERLAY_MAX_H && screen != nullptr;
    if (fits) vp->bmp = SDL_CreateYUVOverlay(vp->width, vp->height, SDL_YV12_OVERLAY, screen);
    if (vp->bmp == nullptr || vp->bmp->w < vp->width || vp->bmp->h < vp->height) {
        std::printf("Error: the video system does not support an image\nsize of %dx%d pixels. Try using -lowres or "
                    "-vf \"scale=w:h\"\nto reduce the image size.\n",
                    vp->width, vp->height);
        if (vp->bmp != nullptr) SDL_FreeYUVOverlay(vp->bmp);
        vp->bmp = nullptr;
        is->failed = true;
        PushEvent(AD_EVENT_QUIT, is);
    }
    vp->allocated = true;
    g.unlock();
    is->pictqCond.notify_all();
}

// Where a picture of w x h with sample aspect ratio sar goes on the screen.
SDL_Rect DisplayRect(int w, int h, AVRational sar) {
    const int sw = UI_System__GetWidth(), sh = UI_System__GetHeight();
    double aspect = sar.num > 0 && sar.den > 0 ? av_q2d(sar) : 1.0;
    aspect *= static_cast<double>(w) / h;
    int height = sh;
    int width = static_cast<int>(std::lrint(height * aspect)) & ~1;
    if (width > sw) {
        width = sw;
        height = static_cast<int>(std::lrint(width / aspect)) & ~1;
    }
    SDL_Rect r;
    r.x = static_cast<Sint16>((sw - width) / 2);
    r.y = static_cast<Sint16>((sh - height) / 2);
    r.w = static_cast<Uint16>(width > 0 ? width : 0);
    r.h = static_cast<Uint16>(height > 0 ? height : 0);
    return r;
}

void VideoDisplay(VideoState* is, VideoPicture* vp) {
    SDL_Surface* screen = g_UISystem.screen;
    if (vp->bmp == nullptr || screen == nullptr) return;
    const SDL_Rect r = DisplayRect(vp->width, vp->height, vp->sar);
    if (r.w == 0 || r.h == 0) return;
    // Black borders around the picture (drawn when the place changes).
    if (r.x != is->lastRect.x || r.y != is->lastRect.y || r.w != is->lastRect.w || r.h != is->lastRect.h) {
        const int sw = UI_System__GetWidth(), sh = UI_System__GetHeight();
        SDL_Rect borders[4] = {
            {0, 0, static_cast<Uint16>(sw), static_cast<Uint16>(r.y)},
            {0, static_cast<Sint16>(r.y + r.h), static_cast<Uint16>(sw), static_cast<Uint16>(sh - r.y - r.h)},
            {0, r.y, static_cast<Uint16>(r.x), r.h},
            {static_cast<Sint16>(r.x + r.w), r.y, static_cast<Uint16>(sw - r.x - r.w), r.h},
        };
        for (SDL_Rect& b : borders)
            if (b.w > 0 && b.h > 0) SDL_FillRect(screen, &b, SDL_MapRGB(screen->format, 0, 0, 0));
        SDL_UpdateRect(screen, 0, 0, 0, 0);
        is->lastRect = r;
    }
    SDL_Rect dst = r;
    SDL_DisplayYUVOverlay(vp->bmp, &dst);
    HOST_NoteScreenChange();
}

// Removes the shown (or dropped) picture from the queue.
void PictqNext(VideoState* is) {
    {
        std::lock_guard<std::mutex> g(is->pictqLock);
        if (++is->pictqRindex == kPictureQueueSize) is->pictqRindex = 0;
        --is->pictqSize;
    }
    is->pictqCond.notify_all();
}

// Refresh event: shows the next picture once its time has come.
void VideoRefresh(VideoState* is) {
    for (;;) {
        int size;
        {
            std::lock_guard<std::mutex> g(is->pictqLock);
            size = is->pictqSize;
        }
        if (size == 0) return;
        VideoPicture* vp = &is->pictq[is->pictqRindex];
        const double now = Now();
        // With sound, the first picture waits until the device has started
        // (the audio clock exists), so both start together.
        if (is->audioOpen && std::isnan(AudioClock(is))) return;
        if (!is->timerStarted) {
            is->timerStarted = true;
            is->frameTimer = now;
            is->frameLastPts = vp->pts;
            is->videoCurrentPts = vp->pts;
            is->videoCurrentPtsTime = now;
        }
        // The nominal delay: the time between this picture and the last one.
        double nominal = vp->pts - is->frameLastPts;
        if (nominal <= 0 || nominal >= 10.0) nominal = is->frameLastDelay;
        double delay = nominal;
        const double master = MasterClock(is);
        if (!std::isnan(master)) {
            const double diff = VideoClock(is) - master;
            const double threshold = std::max(kSyncThreshold, delay);
            if (std::fabs(diff) < kNoSyncThreshold) {
                if (diff <= -threshold) delay = 0;        // behind: show at once
                else if (diff >= threshold) delay = 2 * delay;  // ahead: wait longer
            }
        }
        if (now < is->frameTimer + delay) return;  // not yet
        is->frameLastDelay = nominal;
        is->frameLastPts = vp->pts;
        is->frameTimer += delay;
        if (now - is->frameTimer > kFrameTimerResync) is->frameTimer = now;
        is->videoCurrentPts = vp->pts;
        is->videoCurrentPtsTime = now;
        if (!is->extClockStarted) {
            is->extClockStarted = true;
            is->extClockBase = vp->pts;
            is->extClockTime = now;
        }
        if (size > 1) {
            // Drop this one when the next is due as well.
            const VideoPicture* next = &is->pictq[(is->pictqRindex + 1) % kPictureQueueSize];
            double duration = next->pts - vp->pts;
            if (duration <= 0 || duration >= 10.0) duration = nominal;
            if (now > is->frameTimer + duration) {
                ++is->framesDropped;
                PictqNext(is);
                continue;
            }
        }
        VideoDisplay(is, vp);
        ++is->framesShown;
        PictqNext(is);
        return;
    }
}

void StreamClose(VideoState* is) {
    is->abort = true;
    is->videoq.Abort();
    is->audioq.Abort();
    {
        std::lock_guard<std::mutex> g(is->pictqLock);
    }
    is->pictqCond.notify_all();
    if (is->demuxThread.joinable()) is->demuxThread.join();
    if (is->refreshThread.joinable()) is->refreshThread.join();
    for (VideoPicture& vp : is->pictq) {
        if (vp.bmp != nullptr) SDL_FreeYUVOverlay(vp.bmp);
        vp.bmp = nullptr;
    }
    sws_freeContext(is->swsCtx);
    is->swsCtx = nullptr;
    FreeAudioParams(&is->audioSrc);
    FreeAudioParams(&is->audioTgt);
}

// Drops what is left of this playback's events from SDL's queue (the
// functions posted to the UI thread stay).
void DropPlayerEvents() {
    SDL_Event ev[16];
    SDL_PumpEvents();
    while (SDL_PeepEvents(ev, 16, SDL_GETEVENT, SDL_EVENTMASK(AD_EVENT_REFRESH) | SDL_EVENTMASK(AD_EVENT_QUIT)) > 0) {
    }
}

// Runs a function posted to the UI thread (user event 253) as the UI
// thread would.
void RunPosted(SDL_Event* ev) {
    SDL_mutexP(g_UISystem.uiMutex);
    if (UI_Window* w = g_UISystem.currentWindow.load()) UI_Window__Dispatch(w, ev);
    SDL_mutexV(g_UISystem.uiMutex);
}

// Waits a little for the release of the finger that ended the show, so it
// does not press a button of the screen underneath.
}  // namespace

void AD_PlayerInit() {
    av_log_set_level(AV_LOG_ERROR);
    if (g_flushPkt == nullptr) {
        g_flushPkt = av_packet_alloc();
        if (g_flushPkt != nullptr) {
            g_flushPkt->data = g_flushData;
            g_flushPkt->size = 0;
        }
    }
}

void AD_PlayerPushQuit() { PushEvent(AD_EVENT_QUIT, nullptr); }

void AD_PlayerSetStopFlag(std::atomic<int>* flag) { g_stopFlag = flag; }

AD_PlayerStats AD_LastPlayerStats() {
    std::lock_guard<std::mutex> g(g_statsLock);
    return g_lastStats;
}

int AD_PlayFile(const char* path, int soundOff, AD_PlayerStats* stats) {
    AD_PlayerInit();
    auto* is = new VideoState;
    std::snprintf(is->filename, sizeof is->filename, "%s", path);
    is->serial = ++g_serial;
    is->soundOff = soundOff != 0;
    const double start = Now();
    DropPlayerEvents();
    is->demuxThread = std::thread(DemuxThread, is);

    bool touched = false;
    for (;;) {
        if (StopRequested() || UI_System__IsQuit()) break;
        SDL_Event ev;
        if (SDL_WaitEvent(&ev) == 0) break;
        // An event of an earlier playback, or another's quit event: a quit
        // without a player (AD_Stop) is for whichever plays now.
        const bool player = ev.type == AD_EVENT_ALLOC || ev.type == AD_EVENT_REFRESH || ev.type == AD_EVENT_QUIT;
        if (player && ev.type == AD_EVENT_ALLOC && ev.user.code == UI_USEREVENT_RUN) {
            RunPosted(&ev);
            continue;
        }
        if (player && ev.user.data1 != nullptr &&
            ev.user.data2 != reinterpret_cast<void*>(static_cast<intptr_t>(is->serial)))
            continue;
        if (ev.type == SDL_MOUSEBUTTONDOWN) {
            std::printf("event_loop\n");
            if (std::atomic<int>* f = g_stopFlag.load()) *f = 1;
            touched = true;
            break;
        }
        if (ev.type == SDL_QUIT || ev.type == AD_EVENT_QUIT) break;
        if (ev.type == AD_EVENT_ALLOC) AllocPicture(is);
        else if (ev.type == AD_EVENT_REFRESH) {
            VideoRefresh(is);
            is->refreshPending = false;
        }
    }
    StreamClose(is);
    DropPlayerEvents();
    AD_PlayerStats s{};
    s.framesShown = is->framesShown;
    s.framesDropped = is->framesDropped;
    s.width = is->pictq[0].width;
    s.height = is->pictq[0].height;
    s.hasAudio = is->audioSt != nullptr ? 1 : 0;
    s.touched = touched ? 1 : 0;
    s.seconds = Now() - start;
    const bool failed = is->failed.load() && is->framesShown == 0;
    delete is;
    {
        std::lock_guard<std::mutex> g(g_statsLock);
        g_lastStats = s;
    }
    if (stats != nullptr) *stats = s;
    std::printf("AD: %s: %d frames shown, %d dropped, %s clock, %.1f s\n", path, s.framesShown, s.framesDropped,
                s.hasAudio ? "audio" : "external", s.seconds);
    return failed ? -1 : 0;
}
