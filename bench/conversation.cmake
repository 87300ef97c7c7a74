# The creation conversation documents: NormalizeDocument of an 8 MiB body
# (many messages with attachments, data nested 20 deep, written indented)
# next to the kernel's parse and sorted compact write of the same body; and
# AttachMessageResult on a stored 4 MiB document (read, parse, patch, write
# and the guarded update on a real workspace file) next to one parse and
# sorted write of that document.
zolvex_bench(conversation
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/conversation.cc
  DEPS zolvex_conversation zolvex_repository_creation zolvex_database zolvex_testing Boost::json)
