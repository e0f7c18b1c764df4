// The faults of files that the run goes on without, told once each.
#include "screen/file_notice.h"

#include <cstdio>
#include <cstring>

#include "platform/files.h"
#include "platform/sync.h"
#include "screen/screen.h"
#include "screen/text.h"

namespace {

// The files the run writes at once are few (drift, rtc_type, suspects, the
// log); when more have faults at one time, the oldest is forgotten and may
// be told again, which costs a line, never a fault unsaid.
constexpr int NOTED_FILES = 8;

struct noted_fault {
    char name[64];
    char text[81];   // the message as told
    unsigned age;    // when it was noted, for the oldest's place
};

// Guarded by notice_lock: the main thread and the key thread both write files.
noted_fault noted[NOTED_FILES];
unsigned noted_clock = 0;
mutex_sem notice_lock;

noted_fault* find(const char* name) {
    for (noted_fault& n : noted)
        if (n.name[0] != '\0' && std::strncmp(n.name, name, sizeof n.name - 1) == 0) return &n;
    return nullptr;
}

noted_fault* free_place() {
    noted_fault* oldest = &noted[0];
    for (noted_fault& n : noted) {
        if (n.name[0] == '\0') return &n;
        if (n.age < oldest->age) oldest = &n;
    }
    return oldest;
}

}  // namespace

int file_fault_tell(const char* what, const char* name, int error) {
    char text[81];
    std::snprintf(text, sizeof text, "%s %s: %s", what, name, file_error_text(error));
    if (mutex_request(&notice_lock) != 0) return 0;
    noted_fault* n = find(name);
    bool told = n != nullptr && std::strcmp(n->text, text) == 0;
    if (!told) {
        if (n == nullptr) n = free_place();
        std::snprintf(n->name, sizeof n->name, "%s", name);
        std::snprintf(n->text, sizeof n->text, "%s", text);
        n->age = ++noted_clock;
    }
    mutex_release(&notice_lock);
    if (told) return 0;
    show_message(text, screen_buffer, 0, ALIGN_CENTRE);
    return 1;
}

int file_fault_clear(const char* name) {
    if (mutex_request(&notice_lock) != 0) return 0;
    noted_fault* n = find(name);
    if (n != nullptr) n->name[0] = '\0';
    mutex_release(&notice_lock);
    return n != nullptr ? 1 : 0;
}

void file_notice_reset() {
    for (noted_fault& n : noted) n = noted_fault{};
    noted_clock = 0;
}
