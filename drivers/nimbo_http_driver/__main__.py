import sys

from nimbo_http_driver import main

sys.exit(main(sys.argv[1:]))
