"""What every benchmark section shares: processes, loopback sockets, the run
with its peers and repetitions, and the table writer."""
