import sys

from nimbo_python_driver import main

sys.exit(main(sys.argv[1:]))
