def run():
    return "Say hello"
