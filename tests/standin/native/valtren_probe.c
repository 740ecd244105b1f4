/* Smallest native library the bridge tests can load and call. */
int valtren_probe_answer(void) {
    return 42;
}
