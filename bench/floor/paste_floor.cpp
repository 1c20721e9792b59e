// The floor of keys pasted at a prompt: a program that reads the caller's bytes as the door
// does (up to 1024 at a time from standard input) and, at the key that answers the prompt,
// writes the answer and ends. Linked as the door is, so that the bench's figure of the door's
// cost per key is against the same start and the same reads.
#include <unistd.h>

int main() {
    char buf[1024];
    for (;;) {
        ssize_t n = read(0, buf, sizeof buf);
        if (n <= 0) return 1;
        for (ssize_t i = 0; i < n; i++) {
            if (buf[i] == 'Q' || buf[i] == 'q') {
                const char answer[] = "Q\r\n";
                return write(1, answer, sizeof answer - 1) == (ssize_t)sizeof answer - 1 ? 0 : 1;
            }
        }
    }
}
