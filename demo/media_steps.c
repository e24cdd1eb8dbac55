/* The demo guest's media-player steps: plays /app0/movie/intro.mp4 (one
 * second of 320x180 H.264 and AAC, made by the ffmpeg tool at build time)
 * with buffers from the demo's own allocator, polling pictures and sound as
 * a game's movie loop does, and checks what arrives. The sound goes out
 * through the audio step's port (audio_pad_steps.c), as a game plays it.
 * Included by demo.c. */
struct demo_mem_allocator {
    void* object;
    void* (*allocate)(void* object, unsigned alignment, unsigned size);
    void (*deallocate)(void* object, void* pointer);
    void* (*allocate_texture)(void* object, unsigned alignment, unsigned size);
    void (*deallocate_texture)(void* object, void* pointer);
};

struct demo_file_replacement {
    void* object;
    void* open;
    void* close;
    void* read_offset;
    void* size;
};

struct demo_player_init_ex {
    u64 this_size;
    struct demo_mem_allocator memory;
    struct demo_file_replacement file;
    void* event_object;
    void (*event_callback)(void* object, int event_id, int source_id, void* data);
    const char* default_language;
    unsigned char unread[0xA4 - 0x70];
    int video_buffers;
    unsigned char auto_start;
    unsigned char tail[7];
};

struct demo_frame_info {
    unsigned char* data;
    u64 reserved;
    u64 timestamp;
    unsigned short channels;
    unsigned short zero;
    unsigned sample_rate;
    unsigned size;
    char language[4];
};

struct demo_frame_info_ex {
    unsigned char* data;
    u64 reserved;
    u64 timestamp;
    unsigned width;
    unsigned height;
    float aspect_ratio;
    char language[4];
    unsigned framerate;
    unsigned crop_left;
    unsigned crop_right;
    unsigned crop_top;
    unsigned crop_bottom;
    unsigned pitch;
    unsigned char luma_bit_depth;
    unsigned char chroma_bit_depth;
    unsigned char reserved2[38];
};

extern int sceAvPlayerInitEx(const struct demo_player_init_ex* init, void** player);
extern int sceAvPlayerAddSource(void* player, const char* path);
extern int sceAvPlayerStreamCount(void* player);
extern int sceAvPlayerEnableStream(void* player, unsigned index);
extern int sceAvPlayerStart(void* player);
extern _Bool sceAvPlayerGetVideoDataEx(void* player, struct demo_frame_info_ex* info);
extern _Bool sceAvPlayerGetAudioData(void* player, struct demo_frame_info* info);
extern int sceAvPlayerClose(void* player);

/* A bump allocator over a static pool; freeing counts the blocks back. */
static unsigned char demo_media_pool[1 << 20] __attribute__((aligned(256)));
static u64 demo_media_used;
static volatile int demo_media_live;

static void* demo_media_allocate(void* object, unsigned alignment, unsigned size) {
    (void)object;
    u64 start = (demo_media_used + alignment - 1) / alignment * alignment;
    if (start + size > sizeof(demo_media_pool)) {
        return 0;
    }
    demo_media_used = start + size;
    __atomic_add_fetch(&demo_media_live, 1, __ATOMIC_SEQ_CST);
    return demo_media_pool + start;
}

static void demo_media_free(void* object, void* pointer) {
    (void)object;
    (void)pointer;
    __atomic_sub_fetch(&demo_media_live, 1, __ATOMIC_SEQ_CST);
}

static volatile int demo_media_ready;
static volatile int demo_media_stopped;

static void demo_media_event(void* object, int event_id, int source_id, void* data) {
    (void)object;
    (void)source_id;
    (void)data;
    if (event_id == 2) {
        __atomic_store_n(&demo_media_ready, 1, __ATOMIC_SEQ_CST);
    } else if (event_id == 1) {
        __atomic_store_n(&demo_media_stopped, 1, __ATOMIC_SEQ_CST);
    }
}

/* A sound frame of the movie through the audio port, 256 frames at a time
 * (the last piece filled up with silence); 1 when every output took it. */
static int demo_play_sound(const struct demo_frame_info* audio) {
    static short piece[256 * 2];
    const unsigned piece_bytes = sizeof(piece);
    int ok = demo_audio_port != 0;
    for (unsigned done = 0; ok && done < audio->size; done += piece_bytes) {
        const unsigned left = audio->size - done;
        const unsigned length = left < piece_bytes ? left : piece_bytes;
        memset(piece, 0, sizeof(piece));
        memcpy(piece, audio->data + done, length);
        ok = sceAudioOutOutput(demo_audio_port, piece) == 512;
    }
    return ok;
}

/* After the movie, 200 ms of silence: what the port's device still holds
 * of the movie is played before the port closes (closing drops it). */
static int demo_play_tail(void) {
    static short quiet[256 * 2];
    int ok = demo_audio_port != 0;
    for (int i = 0; ok && i < 38; ++i) {
        ok = sceAudioOutOutput(demo_audio_port, quiet) == 512;
    }
    return ok;
}

static void media_steps(void) {
    struct demo_player_init_ex init;
    memset(&init, 0, sizeof(init));
    init.memory.allocate = demo_media_allocate;
    init.memory.deallocate = demo_media_free;
    init.memory.allocate_texture = demo_media_allocate;
    init.memory.deallocate_texture = demo_media_free;
    init.event_callback = demo_media_event;
    init.video_buffers = 2;
    void* player = 0;
    check(sceAvPlayerInitEx(&init, &player) == 0 && player != 0, "media player created");
    const int added =
        check(sceAvPlayerAddSource(player, "/app0/movie/intro.mp4") == 0, "movie added");
    /* A movie that was not added never gets ready, and one that did not
     * start never plays or stops: those waits are not made. */
    u64 start = sceKernelGetProcessTime();
    while (added && !__atomic_load_n(&demo_media_ready, __ATOMIC_SEQ_CST) &&
           demo_elapsed_us(start) < DEMO_WAIT_LIMIT_US) {
        sceKernelUsleep(1000);
    }
    demo_waited_us = demo_elapsed_us(start);
    const int ready =
        check_wait_after(added, demo_media_ready && sceAvPlayerStreamCount(player) == 2,
                         "movie ready with a video and an audio stream");
    const int started =
        check(sceAvPlayerEnableStream(player, 0) == 0 && sceAvPlayerEnableStream(player, 1) == 0 &&
                  sceAvPlayerStart(player) == 0,
              "both streams enabled and playback started") &&
        ready;
    int pictures = 0;
    int pictures_ok = 1;
    long audio_bytes = 0;
    int audio_ok = 1;
    int sound_played = 1;
    /* The movie plays in real time, for about a second. */
    start = sceKernelGetProcessTime();
    while (started && !__atomic_load_n(&demo_media_stopped, __ATOMIC_SEQ_CST) &&
           demo_elapsed_us(start) < DEMO_WAIT_LIMIT_US) {
        struct demo_frame_info_ex video;
        struct demo_frame_info audio;
        int any = 0;
        if (sceAvPlayerGetVideoDataEx(player, &video)) {
            ++pictures;
            any = 1;
            pictures_ok &= video.data != 0 && video.pitch == 320 && video.width == 320 &&
                           video.height == 192 && video.crop_bottom == 12;
        }
        if (sceAvPlayerGetAudioData(player, &audio)) {
            any = 1;
            audio_bytes += audio.size;
            audio_ok &= audio.data != 0 && audio.channels == 2 && audio.sample_rate == 48000 &&
                        audio.size == 4096;
            sound_played &= demo_play_sound(&audio);
        }
        if (!any) {
            sceKernelUsleep(1000);
        }
    }
    demo_waited_us = demo_elapsed_us(start);
    check(pictures == 30 && pictures_ok, "30 NV12 pictures of 320x180 at pitch 320, 192 rows");
    check(audio_bytes > 0 && audio_ok, "16-bit stereo sound at 48 kHz in 4096-byte frames");
    check(audio_bytes > 0 && sound_played && demo_play_tail(),
          "the movie's sound played through the audio port");
    check_wait_after(started, demo_media_stopped,
                     "the player reported StateStop at the end of the movie");
    check(sceAvPlayerClose(player) == 0 && demo_media_live == 0,
          "player closed and every buffer handed back");
    audio_close_step();
}
