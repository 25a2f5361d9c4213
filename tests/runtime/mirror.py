"""The Python originals of the native coroutines and async generators in tests/native: the same
names, parameters and bodies, so that any difference in behaviour is the runtime's."""


async def returns(value):
    return value


async def raises(exc):
    raise exc


async def calls(fn):
    return fn()


async def awaits(aw):
    return await aw


async def awaits_both(first, second):
    return [await first, await second]


async def awaits_then_logs(aw, log):
    try:
        return await aw
    finally:
        log.append("finally")


async def nest(n):
    return 0 if n == 0 else 1 + await nest(n - 1)


async def with_manager(cm, aw, log):
    async with cm as value:
        log.append(value)
        return await aw


async def yields(items):
    for item in items:
        yield item


async def catches(log):
    try:
        yield 1
    except ValueError as e:
        log.append("caught " + str(e))
        yield "after"
    yield 2


async def cleans_up(aw, log):
    try:
        yield 1
        yield 2
    finally:
        log.append("cleanup")
        await aw
        log.append("cleaned")


async def awaiting(aw, log):
    try:
        yield 1
        value = await aw
        yield value
    finally:
        log.append("finally")


async def echoes(log):
    value = yield "ready"
    while True:
        log.append(value)
        value = yield value
