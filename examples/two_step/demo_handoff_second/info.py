def run():
    return "Read the value and double it"
