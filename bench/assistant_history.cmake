# The history an assistant turn sends in a long session whose window is
# full and moving, put together by the agent host's own module beside the
# same request made from copies of the turns (assistant_history.mjs). A
# node script; the build writes its launcher bench_assistant_history.
zolvex_node_bench(assistant_history)
