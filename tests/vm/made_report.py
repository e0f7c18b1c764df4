# The start of a made-up guest report for tests/vm/self_test.sh: the result
# lines every judged report begins with (the addresses are only text here:
# documentation ones), the guest's raw time running from 10 s to stop_raw.
def write_results(f, stop_raw, *more):
    for k, v in [('responder_ready', 'yes'), ('set_clock_status', '0'), ('probe_from', '192.0.2.9'),
                 ('start_raw', '10.0'), ('stop_raw', stop_raw)] + list(more):
        f.write('@@ RESULT %s %s\n' % (k, v))
