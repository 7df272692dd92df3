__version__ = "1.0"


def greet(name):
    return f"Hello, {name}, from an installed package"
