/* The demo guest's sound and controller steps: an audio port is opened,
 * paced output is timed against the process clock and its state is read;
 * the port stays open for the movie's sound (media_steps.c), which closes
 * it, so that one device plays all of the demo's sound. The pad is opened
 * and one record read. Included by demo.c; uses its out() and check(). */
extern int sceAudioOutInit(void);
extern int sceAudioOutOpen(int user, int type, int index, unsigned frames, unsigned rate,
                           unsigned format);
extern int sceAudioOutOutput(int handle, const void* buffer);
extern int sceAudioOutGetPortState(int handle, void* state);
extern int sceAudioOutClose(int handle);
extern unsigned long long sceKernelGetProcessTime(void);
extern int scePadInit(void);
extern int scePadOpen(int user, int type, int index, const void* parameters);
extern int scePadReadState(int handle, void* record);

static short demo_samples[256 * 2];
/* The stereo port of 256-frame buffers, open from the audio step to the
 * end of the movie; 0 when it did not open. */
static int demo_audio_port;

static void audio_steps(void) {
    check(sceAudioOutInit() == 0, "audio output initialised");
    check((unsigned)sceAudioOutInit() == 0x8026000Eu, "a second audio init is refused");
    check((unsigned)sceAudioOutOpen(0xFF, 0, 0, 100, 48000, 1) == 0x80260006u,
          "an audio port of 100 frames is refused");
    const int port = sceAudioOutOpen(0xFF, 0, 0, 256, 48000, 1);
    check((unsigned)port == 0x20000000u, "a stereo audio port opens with the port-0 handle");
    for (int i = 0; i < 512; ++i) {
        demo_samples[i] = (short)((i % 64) * 256 - 8192);
    }
    int all = 1;
    const unsigned long long start = sceKernelGetProcessTime();
    for (int i = 0; i < 20; ++i) {
        all &= sceAudioOutOutput(port, demo_samples) == 512;
    }
    const unsigned long long taken = sceKernelGetProcessTime() - start;
    check(all, "20 buffers of 256 frames are accepted");
    /* The first buffer is taken at once; 19 more last 5,333 us each. */
    check(taken >= 19 * 5333ull, "audio output is paced at the buffer rate");
    unsigned char state[32];
    check(sceAudioOutGetPortState(port, state) == 0 && state[0] == 1 && state[2] == 2,
          "the port state reports a stereo main output");
    demo_audio_port = (unsigned)port == 0x20000000u ? port : 0;
}

/* After the movie's sound: the port closes once. */
static void audio_close_step(void) {
    check(sceAudioOutClose(demo_audio_port) == 0 &&
              (unsigned)sceAudioOutClose(demo_audio_port) == 0x80260001u,
          "the audio port closes once");
}

static void pad_steps(void) {
    unsigned char record[120];
    check(scePadInit() == 0 && scePadOpen(1, 0, 0, 0) == 1, "the pad opens as handle 1");
    check((unsigned)scePadReadState(0, record) == 0x80920003u, "pad handle 0 is refused");
    check(scePadReadState(1, record) == 0 && record[76] == 1 && record[104] >= 1 &&
              record[27] == 0x3F && record[26] == 0x80,
          "a pad record reads as connected and upright");
}
