"""The benchmark runner's parts; bench/run is the entry point.

    common      paths of the repository, logging, running a checked command
    measuring   one timed process, memory sampling, warming, the rounds, medians
    wine        the dedicated prefix and its persistent server
    contenders  what is measured, and in which order within a round
    builds      the limit tools, the launchers for a corpus, stub sizes
    corpus      the tree, the peer's archive, and the checks that outputs match it
    machine     facts about this machine, the tmpfs mounted for a run
    state       what a run leaves for --rerender
    report      the markdown report, one function per section
    chart       the PNG beside the report
"""
