// ENGINEER OF THE MOUNT LINK: before you write anything, read /tmp/link_brief.md — it is the
// rest of your brief (rules, what you own, your build directory, decisions already taken).
// Then replace this file.
