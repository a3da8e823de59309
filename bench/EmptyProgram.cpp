// Does nothing, linked with the same libraries as halvanectl: what starting a
// process with those libraries costs before the tool does anything.
int main() { return 0; }
