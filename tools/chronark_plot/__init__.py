"""chronark-plot: PNG charts from a chronark log file.

    logread   the log reader: lines checked against the program's formats,
              into numpy arrays (LogData), and the run ready to chart (Run)
    charts    data files and gnuplot programs of each chart
    drawer    gnuplot processes that draw the programs side by side
    command   the command line, the --check report and main()
"""
